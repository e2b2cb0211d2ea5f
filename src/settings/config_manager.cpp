#include "settings/config_manager.h"
