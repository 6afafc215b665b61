#include "index.h"

Status start() { return base::ok(); }
