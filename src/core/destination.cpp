#include "core/destination.h"
