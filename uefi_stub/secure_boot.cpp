#include "uefi_stub/secure_boot.h"

#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"

namespace {

// Reads a variable into *value, one byte; attributes may be NULL. GetVariable only reads the name.
EFI_STATUS read_byte_variable(const char16_t *name, EFI_GUID guid, UINT32 *attributes, uint8_t *value)
{
    UINTN size = 1;
    return runtime_services()->GetVariable(const_cast<CHAR16 *>(name), &guid, attributes, &size, value);
}

}  // namespace

secure_boot_state query_secure_boot_state()
{
    uint8_t secure_boot = 0;
    EFI_STATUS status = read_byte_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
    if (status == EFI_NOT_FOUND)
        return secure_boot_disabled;
    if (efi_error(status)) {
        stub_log(LOG_ERR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return secure_boot_undetermined;
    }

    uint8_t setup_mode = 0;  // a failed read leaves 0
    read_byte_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1)
        return secure_boot_disabled;

    // The shim's volatile "MokSBStateRT" = 1 says that its user turned validation off.
    UINT32 attributes = 0;
    uint8_t mok_state = 0;
    status = read_byte_variable(u"MokSBStateRT", MOK_STATE_VENDOR_GUID, &attributes, &mok_state);
    if (!efi_error(status) && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && mok_state == 1)
        return secure_boot_disabled;

    stub_log(LOG_INFO "UEFI Secure Boot is enabled.\n");
    return secure_boot_enabled;
}
