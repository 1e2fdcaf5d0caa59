// The Secure Boot state from "SecureBoot", "SetupMode" and "MokSBStateRT": the outcome, the message and which
// variables were read, for the combinations that decide.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "entry_fixture.h"
#include "uefi_stub/console.h"
#include "uefi_stub/secure_boot.h"

namespace {

// Records the name of every variable read; the read numbered failing_read (from 1) fails with a device error.
class VariableLog : public fake::FakeFirmware {
public:
    // The table slot calls the member virtually, so the stub's reads arrive here. The name is
    // logged before the failure test, which makes size() the 1-based number of this read and keeps
    // a failed read in the log.
    EFI_STATUS GetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size, VOID *data) override
    {
        std::u16string text(name);
        // Narrows each UTF-16 unit to one char, which is exact for the ASCII names used here.
        read.push_back(std::string(text.begin(), text.end()));
        if (read.size() == failing_read)
            return EFI_DEVICE_ERROR;
        return FakeFirmware::GetVariable(name, guid, attributes, size, data);
    }
    std::vector<std::string> read;
    unsigned failing_read = 0;
};

struct Value {
    std::vector<uint8_t> bytes;
    // Volatile by default: the non-volatile bit is not among these.
    UINT32 attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
};

// An empty optional leaves the variable out of the store. state, console and read are the expected
// outcome.
struct StateCase {
    const char *name;
    std::optional<Value> secure_boot;
    std::optional<Value> setup_mode;
    std::optional<Value> mok_state;
    unsigned failing_read;  // 1-based read that fails with EFI_DEVICE_ERROR; 0: none
    secure_boot_state state;
    const char *console;
    std::vector<std::string> read;
};

constexpr UINT32 volatile_attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// This one extra bit makes a MokSBStateRT of 1 stop counting.
constexpr UINT32 non_volatile_attributes = volatile_attributes | EFI_VARIABLE_NON_VOLATILE;
const char enabled[] = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const char undetermined[] = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
const std::vector<std::string> all_three = {"SecureBoot", "SetupMode", "MokSBStateRT"};
const std::vector<std::string> first_two = {"SecureBoot", "SetupMode"};

TEST(SecureBootState, FromTheThreeVariables)
{
    const StateCase cases[] = {
        {"no SecureBoot", {}, Value{{1}}, {}, 0, secure_boot_disabled, "", {"SecureBoot"}},
        {"SecureBoot of two bytes", Value{{1, 0}}, Value{{0}}, {}, 0, secure_boot_undetermined, undetermined,
         {"SecureBoot"}},
        {"SecureBoot unreadable", Value{{1}}, Value{{0}}, {}, 1, secure_boot_undetermined, undetermined,
         {"SecureBoot"}},
        {"SecureBoot 0", Value{{0}}, Value{{0}}, {}, 0, secure_boot_disabled, "", first_two},
        {"SecureBoot 1, SetupMode 1", Value{{1}}, Value{{1}}, {}, 0, secure_boot_disabled, "", first_two},
        {"SecureBoot 2, SetupMode 0, no MokSBStateRT", Value{{2}}, Value{{0}}, {}, 0, secure_boot_enabled, enabled,
         all_three},
        {"SecureBoot 1, no SetupMode", Value{{1}}, {}, {}, 0, secure_boot_enabled, enabled, all_three},
        // Only the value 1 of "SetupMode" counts as off, and only a one-byte value is read.
        {"SecureBoot 1, SetupMode 2", Value{{1}}, Value{{2}}, {}, 0, secure_boot_enabled, enabled, all_three},
        {"SecureBoot 1, SetupMode of two bytes", Value{{1}}, Value{{1, 0}}, {}, 0, secure_boot_enabled, enabled,
         all_three},
        {"SetupMode unreadable, volatile MokSBStateRT 1", Value{{1}}, Value{{1}},
         Value{{1}, volatile_attributes}, 2, secure_boot_disabled, "", all_three},
        {"non-volatile MokSBStateRT 1", Value{{1}}, Value{{0}}, Value{{1}, non_volatile_attributes}, 0,
         secure_boot_enabled, enabled, all_three},
        {"MokSBStateRT 2", Value{{1}}, Value{{0}}, Value{{2}, volatile_attributes}, 0, secure_boot_enabled,
         enabled, all_three},
        {"MokSBStateRT of two bytes", Value{{1}}, Value{{0}}, Value{{1, 1}, volatile_attributes}, 0,
         secure_boot_enabled, enabled, all_three},
        {"MokSBStateRT unreadable", Value{{1}}, Value{{0}}, Value{{1}, volatile_attributes}, 3,
         secure_boot_enabled, enabled, all_three},
    };
    for (const StateCase &c : cases) {
        SCOPED_TRACE(c.name);
        stub_globals_reset reset;
        VariableLog fw;
        if (c.secure_boot)
            fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot->attributes, c.secure_boot->bytes);
        if (c.setup_mode)
            fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode->attributes, c.setup_mode->bytes);
        if (c.mok_state)
            fw.set_variable(u"MokSBStateRT", MOK_STATE_VENDOR_GUID, c.mok_state->attributes, c.mok_state->bytes);
        fw.failing_read = c.failing_read;

        EXPECT_EQ(query_secure_boot_state(), c.state);
        EXPECT_EQ(fw.console_utf8(), c.console);
        EXPECT_EQ(fw.read, c.read);
        EXPECT_TRUE(fw.pool_blocks().empty());
    }
}

TEST(SecureBootState, MokSBStateRTIsReadUnderTheShimGuid)
{
    stub_globals_reset reset;
    fake::FakeFirmware fw;
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, volatile_attributes, {1});
    // If the vendor GUID were ignored, this volatile 1 would count and the state would be
    // disabled.
    fw.set_variable(u"MokSBStateRT", EFI_GLOBAL_VARIABLE, volatile_attributes, {1});  // the wrong vendor
    EXPECT_EQ(query_secure_boot_state(), secure_boot_enabled);
}

TEST(SecureBootState, TheEnabledMessageFollowsTheLogLevel)
{
    stub_globals_reset reset;
    fake::FakeFirmware fw;
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, volatile_attributes, {1});
    g_console_log_level = console_log_level_quiet;
    // Quiet suppresses the message but leaves the returned state as it is.
    EXPECT_EQ(query_secure_boot_state(), secure_boot_enabled);
    EXPECT_EQ(fw.console_utf8(), "");
}

}  // namespace
