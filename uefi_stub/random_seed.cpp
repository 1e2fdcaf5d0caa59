/*
 * Collects seed bytes from up to three sources into one pool buffer and publishes it as a
 * configuration table. The sizes of the sources are found first, because the buffer is allocated
 * once; then the bytes are written one source after another, with offset marking the end of what
 * was delivered. A source that fails leaves offset where it was, so the next one writes over its
 * place and the seed has no gaps. The earlier table is wiped and freed after its replacement is
 * installed, not before.
 */
#include "uefi_stub/random_seed.h"

#include "support/string_routines.h"
#include "uefi_stub/console.h"
#include "uefi_stub/efi/rng.h"
#include "uefi_stub/firmware.h"

const EFI_GUID random_seed_config_table_guid = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

namespace {

const CHAR16 random_seed_variable_name[] = u"RandomSeed";

CHAR16 *variable_name() { return const_cast<CHAR16 *>(random_seed_variable_name); }

EFI_STATUS locate_rng(EFI_RNG_PROTOCOL **rng)
{
    EFI_GUID rng_guid = EFI_RNG_PROTOCOL_GUID;
    *rng = nullptr;
    EFI_STATUS status = boot_services()->LocateProtocol(&rng_guid, nullptr, reinterpret_cast<VOID **>(rng));
    // A lookup that reports success without an interface becomes EFI_NOT_FOUND, so callers can use
    // rng whenever the status is EFI_SUCCESS.
    if (status == EFI_SUCCESS && *rng == nullptr) {
        status = EFI_NOT_FOUND;
    }
    return status;
}

void warn_retaining_earlier_seed(bool earlier_exists)
{
    if (earlier_exists) {
        stub_log(LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
    }
}

}  // namespace

EFI_STATUS read_firmware_rng(UINTN size, void *buffer)
{
    EFI_RNG_PROTOCOL *rng = nullptr;
    const EFI_STATUS status = locate_rng(&rng);
    if (status != EFI_SUCCESS) {
        return status;
    }
    return rng->GetRNG(rng, nullptr, size, static_cast<UINT8 *>(buffer));
}

EFI_STATUS install_random_seed_table()
{
    EFI_RNG_PROTOCOL *rng = nullptr;
    EFI_STATUS status = locate_rng(&rng);
    const bool have_rng = status == EFI_SUCCESS;

    EFI_GUID seed_guid = random_seed_config_table_guid;
    UINTN variable_size = 0;
    // This call asks for the size alone: with a zero-sized buffer the firmware reports the needed
    // size in variable_size, and an absent variable leaves it 0. The returned status is therefore
    // not looked at.
    runtime_services()->GetVariable(variable_name(), &seed_guid, nullptr, &variable_size, nullptr);
    if (!have_rng && variable_size == 0) {
        return status;
    }

    auto *earlier = static_cast<random_seed_table *>(find_configuration_table(seed_guid));
    UINT32 taken = 0;
    if (earlier != nullptr && earlier->size <= random_seed_earlier_max) {
        taken = earlier->size;
    }

    // The sum is made in 64 bits so that a huge variable size cannot wrap it. With 32 protocol
    // bytes, a 32-byte variable and 64 earlier bytes, planned is 128 and the allocation 132 bytes.
    const UINT64 planned = UINT64{have_rng ? random_seed_rng_bytes : 0} + variable_size + taken;
    const UINT32 allocation_size =
        planned > 0xFFFFFFFFu - sizeof(random_seed_table) ? 0xFFFFFFFFu
                                                          : static_cast<UINT32>(sizeof(random_seed_table) + planned);
    random_seed_table *table = nullptr;
    status = boot_services()->AllocatePool(EfiACPIReclaimMemory, allocation_size, reinterpret_cast<VOID **>(&table));
    if (status != EFI_SUCCESS) {
        stub_log(LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
        warn_retaining_earlier_seed(earlier != nullptr);
        return status;
    }

    UINT8 *seed = reinterpret_cast<UINT8 *>(table + 1);
    // Seed bytes that fit the allocation: every planned byte, unless the size had to be capped.
    const UINT32 room = allocation_size - sizeof(random_seed_table);
    UINT32 offset = 0;
    if (have_rng) {
        EFI_GUID raw = EFI_RNG_ALGORITHM_RAW;
        status = rng->GetRNG(rng, &raw, random_seed_rng_bytes, seed);
        if (status == EFI_UNSUPPORTED) {
            status = rng->GetRNG(rng, nullptr, random_seed_rng_bytes, seed);
        }
        if (status == EFI_SUCCESS) {
            offset = random_seed_rng_bytes;
        }
    }

    if (variable_size != 0) {
        // The room reserved for the variable stays what was planned, whatever size the read reports back.
        const UINT32 reserved = variable_size < room - offset ? variable_size : room - offset;
        UINTN read_size = reserved;
        EFI_STATUS variable_status =
            runtime_services()->GetVariable(variable_name(), &seed_guid, nullptr, &read_size, seed + offset);
        if (variable_status == EFI_SUCCESS) {
            // Writing with size 0 deletes the variable. Its bytes count towards the seed only if
            // the deletion succeeded, so a seed that would still be there at the next boot is not
            // used.
            variable_status = runtime_services()->SetVariable(variable_name(), &seed_guid, 0, 0, nullptr);
        }
        if (variable_status == EFI_SUCCESS && read_size <= reserved) {
            offset += read_size;
        } else {
            // This clears whatever the read left behind, and offset does not advance over it.
            SUPPORT_NAME(memset)(seed + offset, 0, reserved);
            status = variable_status;
        }
    }

    // An earlier seed alone is not enough to publish a new table: with offset 0 the earlier table
    // stays as it is.
    if (offset != 0) {
        // The earlier seed is taken whole or not at all; it can fail to fit only when the
        // allocation size was capped.
        if (taken > room - offset) {
            taken = 0;
        }
        if (taken != 0) {
            SUPPORT_NAME(memcpy)(seed + offset, earlier + 1, taken);
            offset += taken;
        }
        table->size = offset;
        status = boot_services()->InstallConfigurationTable(&seed_guid, table);
        if (status == EFI_SUCCESS) {
            if (taken != 0) {
                SUPPORT_NAME(memset)(earlier + 1, 0, taken);
                boot_services()->FreePool(earlier);
            }
            return EFI_SUCCESS;
        }
    }

    // Neither source delivered, or the table was refused: wipe the new seed and give it back.
    SUPPORT_NAME(memset)(table, 0, allocation_size);
    boot_services()->FreePool(table);
    stub_log(LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    warn_retaining_earlier_seed(earlier != nullptr);
    // The status can still be EFI_SUCCESS here, for instance after a variable read that delivered
    // no bytes, so it is turned into an error.
    return status == EFI_SUCCESS ? EFI_NOT_FOUND : status;
}
