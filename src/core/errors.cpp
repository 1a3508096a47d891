#include "core/errors.h"

// DatabaseError is defined inline in the header; this unit keeps the module in the build.
