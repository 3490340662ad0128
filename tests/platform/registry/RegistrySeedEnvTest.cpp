// The seed file named by PELLAW_REGISTRY_SEED is in the registry before anything asks for it.
#include <gtest/gtest.h>
#include <platform/win32.h>

namespace {

// Reads two keys back without loading a seed itself, so it passes only in a process whose
// environment already names a seed file that holds them.
TEST(RegistrySeedEnvTest, SeedFilePreloadsTheRegistry) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tarvik\\Orlenda", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD type = 0;
    BYTE data[4] = {};
    DWORD size = sizeof data;
    EXPECT_EQ(RegQueryValueExW(key, L"LogToDebugView", nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(data[0], 1);
    RegCloseKey(key);

    // A key with neither values nor subkeys must still be created by the seed.
    HKEY empty = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Bench\\Empty", 0, KEY_READ, &empty),
              ERROR_SUCCESS);
    // Both counts start at 1, so the zeros expected below can only come from the query.
    DWORD values = 1;
    DWORD subKeys = 1;
    EXPECT_EQ(RegQueryInfoKeyW(empty, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                               &values, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, 0u);
    EXPECT_EQ(subKeys, 0u);
    RegCloseKey(empty);
}

}  // namespace
