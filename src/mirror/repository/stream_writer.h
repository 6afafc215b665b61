// Bundle writers over the streamed upload: the bytes go to S3 as they are
// written, in parts of kArchivePartSize, and nothing is stored unless the
// writer is finished.
#pragma once

#include <string>

#include "mirror/context.h"
#include "mirror/repository/bundle.h"

namespace mirror {

// Opens a streamed upload of the key in the context's bucket for each
// writer, with its session, client and stop, stored by the run's storage
// settings for an archive stamped at stamp; context must outlive them.
[[nodiscard]] OpenBundleWriter streamedWriters(const RunContext& context, base::TimePoint stamp);

}  // namespace mirror
