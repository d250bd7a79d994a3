// Including the generated header runs the compile-time checks of the configured addresses.
#include "launcher/addresses.h"
