#include "storage/retry.h"
