// Out-of-line parts of the object framework.
#include "framework/qel_interfaces.h"
