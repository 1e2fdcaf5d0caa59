// Fuzzes the random-seed table with any "RandomSeed" variable, any table an earlier boot component left and
// any answers of the firmware. Input (little-endian):
//   byte 0    bit 0 an RNG protocol exists; bit 1 its raw algorithm answers EFI_UNSUPPORTED; bit 2 the raw
//             algorithm fails otherwise; bit 3 the default algorithm fails; bit 4 the variable exists; bit 5
//             reading it fails; bit 6 deleting it fails; bit 7 an earlier table exists
//   byte 1    bit 0 AllocatePool refuses; bit 1 InstallConfigurationTable refuses
//   u32       the earlier table's size word
//   u16       the variable's length, then its bytes
//   the rest  the earlier table's seed bytes. Its pool block holds exactly the size word's bytes when the word
//             is at most 512 (the bytes given, then zeros), else only the bytes given: a larger word must not
//             be read past.
//
// Checks besides memory safety: the installed table holds exactly the RNG bytes, the variable's bytes and the
// earlier seed that were delivered, in that order, in an EfiACPIReclaimMemory pool block; the variable is gone
// once read; the earlier table is freed (and wiped) only when it was taken over, and otherwise stays installed
// with its bytes; every other block goes back to the pool.
#include <cstring>

#include "fuzz_checks.h"
#include "uefi_stub/efi/rng.h"
#include "uefi_stub/random_seed.h"

namespace {

class Rng {
public:
    EFI_STATUS raw = EFI_SUCCESS, fallback = EFI_SUCCESS;
    Rng() { interface_.protocol.GetRNG = &get_rng; }
    EFI_RNG_PROTOCOL *protocol() { return &interface_.protocol; }
    static uint8_t byte(UINTN i) { return static_cast<uint8_t>(0xA0 + i); }

private:
    struct Interface {
        EFI_RNG_PROTOCOL protocol;
        Rng *owner;
    };
    static EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL *This, EFI_RNG_ALGORITHM *algorithm, UINTN length, UINT8 *value)
    {
        Rng *self = reinterpret_cast<Interface *>(This)->owner;
        const EFI_STATUS status = algorithm != nullptr ? self->raw : self->fallback;
        if (status == EFI_SUCCESS)
            for (UINTN i = 0; i < length; ++i)
                value[i] = byte(i);
        return status;
    }
    Interface interface_{{}, this};
};

class Firmware : public fake::FakeFirmware {
public:
    bool refuse_install = false;
    EFI_STATUS InstallConfigurationTable(EFI_GUID *guid, VOID *table) override
    {
        return refuse_install ? EFI_OUT_OF_RESOURCES : FakeFirmware::InstallConfigurationTable(guid, table);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader in{data, size};
    const uint8_t flags = in.u8();
    const uint8_t more = in.u8();
    const uint32_t word = in.u32();
    size_t variable_length = in.u8();
    variable_length |= static_cast<size_t>(in.u8()) << 8;
    if (variable_length > in.n)
        variable_length = in.n;
    const std::vector<uint8_t> variable(in.p, in.p + variable_length);
    in.p += variable_length;
    in.n -= variable_length;
    const std::vector<uint8_t> earlier_seed(in.p, in.p + in.n);

    Firmware fw;
    Rng rng;
    const bool has_rng = flags & 1;
    if (has_rng) {
        fw.install_protocol(EFI_RNG_PROTOCOL_GUID, rng.protocol());
        rng.raw = (flags & 2) ? EFI_UNSUPPORTED : (flags & 4) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
        rng.fallback = (flags & 8) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    }
    const bool has_variable = (flags & 16) && !variable.empty();
    if (flags & 16)
        fw.set_variable(u"RandomSeed", random_seed_config_table_guid,
                        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, variable);
    if (flags & 32)
        fw.fail_call(fake::Service::GetVariable, 2, EFI_DEVICE_ERROR);
    if (flags & 64)
        fw.fail_call(fake::Service::SetVariable, 1, EFI_WRITE_PROTECTED);
    uint8_t *earlier = nullptr;
    size_t earlier_size = 0;
    std::vector<uint8_t> earlier_bytes;
    if (flags & 128) {
        earlier_size = 4 + (word <= random_seed_earlier_max ? word : earlier_seed.size());
        FUZZ_CHECK(fw.AllocatePool(EfiACPIReclaimMemory, earlier_size, reinterpret_cast<VOID **>(&earlier)) ==
                   EFI_SUCCESS);
        memset(earlier, 0, earlier_size);
        memcpy(earlier, &word, 4);
        if (!earlier_seed.empty())
            memcpy(earlier + 4, earlier_seed.data(), std::min(earlier_seed.size(), earlier_size - 4));
        earlier_bytes.assign(earlier, earlier + earlier_size);
        fw.add_configuration_table(random_seed_config_table_guid, earlier);
    }
    if (more & 1)
        fw.fail_call(fake::Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    fw.refuse_install = more & 2;
    const fuzz::Holdings start = fuzz::holdings(fw);

    const EFI_STATUS status = install_random_seed_table();

    FUZZ_CHECK(fw.page_blocks() == start.pages);
    const auto *table = static_cast<const uint8_t *>(fw.configuration_table(random_seed_config_table_guid));
    const bool rng_delivered =
        has_rng && (rng.raw == EFI_SUCCESS || (rng.raw == EFI_UNSUPPORTED && rng.fallback == EFI_SUCCESS));
    const bool variable_read = has_variable && !(flags & 32) && (has_rng || has_variable) && !(more & 1);
    const bool variable_delivered = variable_read && !(flags & 64);
    const size_t taken = earlier != nullptr && word <= random_seed_earlier_max ? word : 0;
    const bool installed = (has_rng || has_variable) && !(more & 1) && !(more & 2) &&
                           (rng_delivered || variable_delivered);

    // The variable is deleted exactly when it was read and the deletion went through.
    FUZZ_CHECK(fw.variable(u"RandomSeed", random_seed_config_table_guid).has_value() ==
               ((flags & 16) && !variable_delivered));
    if (!installed) {
        FUZZ_CHECK(status != EFI_SUCCESS);
        FUZZ_CHECK(table == earlier);
        FUZZ_CHECK(fuzz::holdings(fw) == start);
        if (earlier != nullptr)
            FUZZ_CHECK(memcmp(earlier, earlier_bytes.data(), earlier_size) == 0);
        return 0;
    }
    FUZZ_CHECK(status == EFI_SUCCESS);
    FUZZ_CHECK(table != nullptr && table != earlier);
    std::vector<uint8_t> seed;
    if (rng_delivered)
        for (UINTN i = 0; i < random_seed_rng_bytes; ++i)
            seed.push_back(Rng::byte(i));
    if (variable_delivered)
        seed.insert(seed.end(), variable.begin(), variable.end());
    if (taken != 0)
        seed.insert(seed.end(), earlier_bytes.begin() + 4, earlier_bytes.begin() + 4 + taken);
    uint32_t table_size;
    memcpy(&table_size, table, 4);
    FUZZ_CHECK(table_size == seed.size());
    FUZZ_CHECK(memcmp(table + 4, seed.data(), seed.size()) == 0);
    bool found = false, earlier_kept = false;
    for (const fake::PoolBlock &block : fw.pool_blocks()) {
        if (block.address == table)
            found = block.size >= 4 + seed.size() && block.type == EfiACPIReclaimMemory;
        if (block.address == earlier)
            earlier_kept = true;
    }
    FUZZ_CHECK(found);
    FUZZ_CHECK(earlier_kept == (earlier != nullptr && taken == 0));
    FUZZ_CHECK(fw.pool_blocks().size() == start.pool_blocks + 1 - (earlier != nullptr && taken != 0 ? 1 : 0));
    if (earlier_kept)
        FUZZ_CHECK(memcmp(earlier, earlier_bytes.data(), earlier_size) == 0);
    return 0;
}
