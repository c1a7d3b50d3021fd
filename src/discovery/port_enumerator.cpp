#include "discovery/port_enumerator.h"

namespace tev::discovery {

int PortEnumerator::GetPortList(PortEntry** list, int /*unused*/) {
    if (list == nullptr) {
        platform_.system.SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return 0;
}

}  // namespace tev::discovery
