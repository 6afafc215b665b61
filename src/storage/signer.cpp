#include "storage/signer.h"
