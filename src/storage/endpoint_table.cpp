#include "storage/endpoints.h"
