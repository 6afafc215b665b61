/*
 * Adapts a storage stream upload to the BundleWriter interface. The factory fixes the object
 * fields once, and each call with a key builds a writer that owns one upload and forwards write,
 * finish and abort to it.
 */
#include "mirror/repository/stream_writer.h"

#include <span>

#include "mirror/repository/upload.h"
#include "storage/stream_upload.h"

namespace mirror {
namespace {

class StreamedWriter final : public BundleWriter {
 public:
  // The closure holds its own fields and copies them into the upload options when the option is
  // applied.
  StreamedWriter(const RunContext& context, storage::StreamUploadInput input, storage::ObjectFields fields)
      : options_{setPartSize,
                 [fields = std::move(fields)](storage::UploadOptions& options) { options.object = fields; }},
        upload_(context.session, std::move(input), options_, context.client, context.stop) {}
  Status write(std::string_view bytes) override { return upload_.write(std::span(bytes.data(), bytes.size())); }
  Result<std::uint64_t> finish() override {
    // A failed finish returns its error here, before the size is read.
    ASSIGN_OR_RETURN(const storage::UploadOutput stored, upload_.finish());
    (void)stored;
    return upload_.size();
  }
  void abort() override { upload_.abort(); }

 private:
  const storage::UploadOption options_[2];  // before upload_, which reads them
  storage::StreamUpload upload_;
};

}  // namespace

OpenBundleWriter streamedWriters(const RunContext& context, base::TimePoint stamp) {
  // The context is captured by reference and the fields by value.
  return [&context, fields = archiveFields(context.settings.storage, stamp)](
             const std::string& key) -> Result<std::unique_ptr<BundleWriter>> {
    return std::make_unique<StreamedWriter>(context, storage::StreamUploadInput{context.bucket, key}, fields);
  };
}

}  // namespace mirror
