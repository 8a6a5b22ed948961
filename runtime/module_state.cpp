// Process-wide module state.  Nothing here is ever released: the module
// definition has no clear or free function, and one executed module object
// lives for the rest of the process.
#include "runtime.h"

namespace pellwick {

module_state state;
PyObject* module_object = nullptr;
int64_t main_interpreter_id = -1;

}  // namespace pellwick
