// The console configuration interface.
#pragma once

// Entry of the interface, registered with the simulator interface: mode 0 at
// start-up, 1 at run time.
int textconfig_interface(void* data, int mode);
