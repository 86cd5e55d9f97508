#include "moddb.h"
