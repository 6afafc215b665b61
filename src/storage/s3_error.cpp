#include "storage/s3_error.h"
