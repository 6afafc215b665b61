#include "index.h"

int main() { return start() ? 0 : 1; }
