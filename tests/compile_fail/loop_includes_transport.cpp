// target: qel_loop
// error: core/transport/node.hpp: No such file or directory
// The loop is the floor below the transport: a loop file that reaches up finds no header.
#include "core/loop/timer.hpp"
#ifdef EZO_COMPILE_FAIL
#include "core/transport/node.hpp"
#endif
