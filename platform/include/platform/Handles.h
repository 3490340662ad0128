// The handle table: every HANDLE the substitute gives out names one kernel-object stand-in.
#pragma once

#include <memory>

#include "platform/Types.h"

BOOL CloseHandle(HANDLE handle);

namespace platform::handles {

// Base of everything a HANDLE can name. Closing the last handle destroys the object.
class Object {
public:
    virtual ~Object() = default;
};

// Registers an object and returns its new handle (never null, never INVALID_HANDLE_VALUE).
HANDLE add(std::shared_ptr<Object> object);
// The object behind a handle, or null when the handle is unknown or closed.
std::shared_ptr<Object> get(HANDLE handle);
template <typename T>
std::shared_ptr<T> getAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(get(handle));
}
// Number of open handles, for leak checks in tests.
std::size_t openCount();

}  // namespace platform::handles
