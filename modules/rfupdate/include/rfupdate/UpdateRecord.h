// What the updater keeps for a host that restarts while the reader is still in its boot loader.
#pragma once

#include <string>

namespace rfupdate {

// The registry key (under the current user) that holds the record.
inline constexpr const wchar_t* kUpdateRecordKey = L"Software\\Tarvik\\RfUpdate";

// The reader's firmware version as it was when an update sent it to its boot loader; kept until
// an update ends well or the reader is seen running firmware again. Empty when there is none.
std::string readerVersionBeforeUpdate();
void rememberReaderVersionBeforeUpdate(const std::string& version);
void forgetReaderVersionBeforeUpdate();

}  // namespace rfupdate
