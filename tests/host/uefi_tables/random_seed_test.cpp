// The random-seed table: its sources in their order, the earlier table it replaces, and what is wiped and
// given back on every road.
#include "uefi_stub/random_seed.h"

#include "uefi_fake/fake_firmware.h"
#include "uefi_stub/efi/rng.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
using fake::Service;

// An independent copy of the GUID, used both to plant the variable and the earlier table and to
// look up the result.
constexpr EFI_GUID seed_guid = {0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
constexpr EFI_GUID raw_algorithm = EFI_RNG_ALGORITHM_RAW;

// Counts up from the first byte and wraps after 0xFF. Each source starts at a different value, so
// a mismatch in the seed shows which source a byte came from.
bytes pattern(size_t n, uint8_t first)
{
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// Must stay equal to what the fake's GetRNG writes for a request of 32 bytes, which also counts up
// from 0x10.
const bytes rng_bytes = pattern(32, 0x10);
const bytes variable_bytes = pattern(16, 0x60);

// Joins the parts in the order given, which is the order the sources are expected to have in the
// finished seed.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An RNG protocol that answers each GetRNG call with the next queued status (success when none is left) and
// fills the buffer with rng_bytes on success.
class FakeRng {
public:
    FakeRng() { interface_.protocol.GetRNG = &get_rng; }
    EFI_RNG_PROTOCOL *protocol() { return &interface_.protocol; }
    void answers(std::deque<EFI_STATUS> statuses) { answers_ = std::move(statuses); }
    // One word per call: "raw", "default" or "other", with the length asked for.
    const std::vector<std::string> &calls() const { return calls_; }

private:
    // The protocol has to be the first member. The callback receives just a pointer to it and
    // casts that back to this struct to find the owner.
    struct Interface {
        EFI_RNG_PROTOCOL protocol;
        FakeRng *owner;
    };
    // A static function with the firmware calling convention, because the protocol holds a plain
    // function pointer that cannot carry an object.
    static EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL *This, EFI_RNG_ALGORITHM *algorithm, UINTN length,
                                     UINT8 *value)
    {
        FakeRng *self = reinterpret_cast<Interface *>(This)->owner;
        // A null algorithm pointer asks the firmware for its default algorithm, so it is tested
        // before the GUID is read through it.
        const char *kind = algorithm == nullptr ? "default" : efi_guid_equal(*algorithm, raw_algorithm) ? "raw" : "other";
        self->calls_.push_back(std::string(kind) + " " + std::to_string(length));
        EFI_STATUS status = EFI_SUCCESS;
        if (!self->answers_.empty()) {
            status = self->answers_.front();
            self->answers_.pop_front();
        }
        // A failed call leaves the buffer alone, so expected bytes in the seed cannot have come
        // from a refused request.
        if (status == EFI_SUCCESS)
            for (UINTN i = 0; i < length; ++i)
                value[i] = static_cast<UINT8>(0x10 + i);
        return status;
    }
    // Holds the address of this object. A copied or moved fake would still point at the old one,
    // so it must stay where it was made.
    Interface interface_{{}, this};
    std::deque<EFI_STATUS> answers_;
    std::vector<std::string> calls_;
};

// Keeps the bytes every pool block held when it was given back, to check that seeds are wiped first.
class WipeWatchingFirmware : public fake::FakeFirmware {
public:
    // The contents are saved before the base class gives the block back, since they may not be
    // read afterwards.
    EFI_STATUS FreePool(VOID *buffer) override
    {
        // The block list supplies the size, which the caller does not pass. A pointer that is not
        // in the list is handed on without a record.
        for (const fake::PoolBlock &block : pool_blocks())
            if (block.address == buffer) {
                const auto *p = static_cast<const uint8_t *>(buffer);
                freed[buffer] = bytes(p, p + block.size);
            }
        return FakeFirmware::FreePool(buffer);
    }
    std::map<void *, bytes> freed;
};

// The start index lets a caller skip the size word in front of a seed. An empty range counts as
// zero.
bool all_zero(const bytes &b, size_t from = 0)
{
    for (size_t i = from; i < b.size(); ++i)
        if (b[i] != 0)
            return false;
    return true;
}

// What becomes of the table that was there before: there was none; it stays installed and
// unchanged; a new table replaces it but its memory is left as it was; or it is replaced, its seed
// bytes are wiped and its block is freed.
enum class Earlier { none, kept_installed, replaced_kept, replaced_freed };

struct Failure {
    Service service;
    unsigned nth;
    EFI_STATUS status;
};

// The members down to the failures set the scene, and the rest, from the status on, is what must
// be found afterwards.
struct SeedCase {
    const char *name;
    // Whether the RNG protocol is installed at all. Without it no call may reach the fake, which
    // is different from a call that fails.
    bool rng;
    std::deque<EFI_STATUS> rng_answers;
    std::optional<bytes> variable;
    // The value of the size word in the earlier table. No value means no earlier table, while 0
    // means a table that is installed but holds no seed.
    std::optional<uint32_t> earlier_size;
    std::vector<Failure> failures;
    EFI_STATUS status;
    std::optional<bytes> seed;       // the installed table's seed bytes; none: no new table
    std::vector<std::string> rng_calls;
    std::vector<UINTN> allocations;  // pool allocation sizes made by the code under test
    // Whether the variable can still be found afterwards. A seed that is used is deleted from the
    // variable, so that it does not serve a second time.
    bool variable_left;
    Earlier earlier;
    // The exact console output. An empty string demands silence, so an unexpected warning fails
    // the case.
    const char *console;
};

// The seed bytes of an earlier table with this size word (at most 600 of them are made).
bytes earlier_seed(uint32_t size) { return pattern(size < 600 ? size : 600, 0xC0); }

const char *const obtain_warning = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
// Has no line ending, unlike the warning above, and the comparison is exact.
const char *const retain_warning = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

TEST(RandomSeedTable, GathersItsSourcesInOrderAndReplacesTheEarlierTable)
{
    // Named strings and not temporaries, because the rows keep bare pointers into them that must
    // stay valid through the loop.
    const std::string obtain_and_retain = std::string(obtain_warning) + retain_warning;
    const std::string alloc_and_retain =
        std::string("EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n") + retain_warning;
    // Allocations are 4 bytes for the size word plus the room for each source found: 4 + 32 + 16 +
    // 64 = 116. The room is fixed before the sources are read, so a failed RNG call still
    // allocates 4 + 32 + 16 = 52 while the seed ends up 16 bytes long. An earlier seed is taken
    // over up to 512 bytes, giving 4 + 32 + 512 = 548; at 513 it gets no room and the allocation
    // is 36. A variable that cannot be deleted ends the attempt with that error.
    const SeedCase cases[] = {
        {"RNG only", true, {}, std::nullopt, std::nullopt, {}, EFI_SUCCESS, rng_bytes, {"raw 32"}, {36}, false,
         Earlier::none, ""},
        {"RNG, variable and earlier seed of 64", true, {}, variable_bytes, 64, {}, EFI_SUCCESS,
         cat({rng_bytes, variable_bytes, earlier_seed(64)}), {"raw 32"}, {116}, false, Earlier::replaced_freed, ""},
        {"raw refused otherwise: no retry, the variable moves up", true, {EFI_DEVICE_ERROR}, variable_bytes,
         std::nullopt, {}, EFI_SUCCESS, variable_bytes, {"raw 32"}, {52}, false, Earlier::none, ""},
        {"raw unsupported: the default algorithm", true, {EFI_UNSUPPORTED}, std::nullopt, std::nullopt, {},
         EFI_SUCCESS, rng_bytes, {"raw 32", "default 32"}, {36}, false, Earlier::none, ""},
        {"raw unsupported and the retry fails", true, {EFI_UNSUPPORTED, EFI_DEVICE_ERROR}, std::nullopt,
         std::nullopt, {}, EFI_DEVICE_ERROR, std::nullopt, {"raw 32", "default 32"}, {36}, false, Earlier::none,
         obtain_warning},
        {"earlier seed of 512 is taken over", true, {}, std::nullopt, 512, {}, EFI_SUCCESS,
         cat({rng_bytes, earlier_seed(512)}), {"raw 32"}, {548}, false, Earlier::replaced_freed, ""},
        {"earlier seed of 513 is replaced but not taken", true, {}, std::nullopt, 513, {}, EFI_SUCCESS, rng_bytes,
         {"raw 32"}, {36}, false, Earlier::replaced_kept, ""},
        {"earlier table with size word 0", true, {}, std::nullopt, 0, {}, EFI_SUCCESS, rng_bytes, {"raw 32"}, {36},
         false, Earlier::replaced_kept, ""},
        {"variable only", false, {}, variable_bytes, std::nullopt, {}, EFI_SUCCESS, variable_bytes, {}, {20}, false,
         Earlier::none, ""},
        {"neither source, earlier table stays, silently", false, {}, std::nullopt, 64, {}, EFI_NOT_FOUND,
         std::nullopt, {}, {}, false, Earlier::kept_installed, ""},
        {"neither source nor earlier table", false, {}, std::nullopt, std::nullopt, {}, EFI_NOT_FOUND, std::nullopt,
         {}, {}, false, Earlier::none, ""},
        {"variable read but not deleted, RNG failed", true, {EFI_DEVICE_ERROR}, variable_bytes, std::nullopt,
         {{Service::SetVariable, 1, EFI_WRITE_PROTECTED}}, EFI_WRITE_PROTECTED, std::nullopt, {"raw 32"}, {52}, true,
         Earlier::none, obtain_warning},
        {"variable read fails: the RNG bytes alone", true, {}, variable_bytes, std::nullopt,
         {{Service::GetVariable, 2, EFI_DEVICE_ERROR}}, EFI_SUCCESS, rng_bytes, {"raw 32"}, {52}, true,
         Earlier::none, ""},
        {"allocation refused with an earlier table", true, {}, variable_bytes, 64,
         {{Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES}}, EFI_OUT_OF_RESOURCES, std::nullopt, {}, {}, true,
         Earlier::kept_installed, alloc_and_retain.c_str()},
        {"allocation refused without an earlier table", true, {}, std::nullopt, std::nullopt,
         {{Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES}}, EFI_OUT_OF_RESOURCES, std::nullopt, {}, {}, false,
         Earlier::none, "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n"},
        {"installation refused: the deleted variable's seed is gone", true, {}, variable_bytes, 64,
         {{Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES}}, EFI_OUT_OF_RESOURCES, std::nullopt,
         {"raw 32"}, {116}, false, Earlier::kept_installed, obtain_and_retain.c_str()},
    };
    for (const SeedCase &c : cases) {
        // A new firmware and a new RNG for each row, so call counts, logs and queued answers start
        // afresh.
        WipeWatchingFirmware firmware;
        FakeRng rng;
        rng.answers(c.rng_answers);
        if (c.rng)
            firmware.install_protocol(EFI_RNG_PROTOCOL_GUID, rng.protocol());
        if (c.variable)
            firmware.set_variable(u"RandomSeed", seed_guid, 7, *c.variable);
        random_seed_table *earlier = nullptr;
        bytes earlier_block;
        // Plants the earlier table as a boot loader would have left it: a pool block with the size
        // word, followed by the seed bytes.
        if (c.earlier_size) {
            const bytes seed = earlier_seed(*c.earlier_size);
            ASSERT_EQ(firmware.AllocatePool(EfiACPIReclaimMemory, 4 + seed.size(), reinterpret_cast<VOID **>(&earlier)),
                      EFI_SUCCESS);
            std::memcpy(earlier, &*c.earlier_size, 4);
            if (!seed.empty())
                std::memcpy(earlier + 1, seed.data(), seed.size());
            // A copy taken before the call under test, against which the old block is compared
            // whether it was freed or kept.
            earlier_block.assign(reinterpret_cast<uint8_t *>(earlier), reinterpret_cast<uint8_t *>(earlier) + 4 + seed.size());
            firmware.add_configuration_table(seed_guid, earlier);
        }
        // The earlier table's own allocation is already in the list and has to be left out of the
        // comparison.
        const size_t allocations_before = firmware.pool_allocation_sizes().size();
        // Set up last, so that a refused allocation or installation hits the code under test and
        // not the preparation above. The second GetVariable call is the read, the first having
        // asked for the size.
        for (const Failure &f : c.failures)
            firmware.fail_call(f.service, f.nth, f.status);

        EXPECT_EQ(install_random_seed_table(), c.status) << c.name;

        EXPECT_EQ(firmware.console_utf8(), c.console) << c.name;
        // Shows the retry rule: the default algorithm is asked for after EFI_UNSUPPORTED but not
        // after another error.
        EXPECT_EQ(rng.calls(), c.rng_calls) << c.name;
        const std::vector<UINTN> allocations(firmware.pool_allocation_sizes().begin() + allocations_before,
                                             firmware.pool_allocation_sizes().end());
        EXPECT_EQ(allocations, c.allocations) << c.name;
        EXPECT_EQ(firmware.variable(u"RandomSeed", seed_guid).has_value(), c.variable_left) << c.name;

        void *installed = firmware.configuration_table(seed_guid);
        // Counts the blocks that are allowed to remain: the new table if there is one, and the
        // earlier one unless it was freed.
        size_t pool_expected = 0;
        if (c.seed) {
            ASSERT_NE(installed, nullptr) << c.name;
            // The new table must be a block of its own, since the earlier one is not extended in
            // place.
            ASSERT_NE(installed, earlier) << c.name;
            const auto *p = static_cast<const uint8_t *>(installed);
            // Low byte first. The longest seed here is 32 + 512 = 544 bytes, 0x220, so the word is
            // 20 02 00 00 and the two upper bytes stay zero.
            const bytes size_word = {static_cast<uint8_t>(c.seed->size()), static_cast<uint8_t>(c.seed->size() >> 8), 0, 0};
            EXPECT_EQ(bytes(p, p + 4), size_word) << c.name;
            EXPECT_EQ(bytes(p + 4, p + 4 + c.seed->size()), *c.seed) << c.name;
            ++pool_expected;
        } else {
            // Without a new table the earlier one must still be installed, or nothing at all if
            // there was none.
            EXPECT_EQ(installed, c.earlier == Earlier::kept_installed ? earlier : nullptr) << c.name;
            // A new table that was made and given back was wiped whole first.
            for (const auto &[address, contents] : firmware.freed)
                if (address != earlier) {
                    EXPECT_TRUE(all_zero(contents)) << c.name;
                }
        }
        if (earlier != nullptr) {
            if (c.earlier == Earlier::replaced_freed) {
                ASSERT_EQ(firmware.freed.count(earlier), 1u) << c.name;
                const bytes &freed = firmware.freed[earlier];
                // The size word survives the wipe; just the seed bytes behind it are cleared.
                EXPECT_EQ(bytes(freed.begin(), freed.begin() + 4), bytes(earlier_block.begin(), earlier_block.begin() + 4))
                    << c.name;
                EXPECT_TRUE(all_zero(freed, 4)) << c.name;
            } else {
                // The block was not freed, so it may still be read here, and not one byte of it
                // may differ from the copy.
                EXPECT_EQ(firmware.freed.count(earlier), 0u) << c.name;
                EXPECT_EQ(std::memcmp(earlier, earlier_block.data(), earlier_block.size()), 0) << c.name;
                ++pool_expected;
            }
        }
        // Finds leaks on the failing paths too, where a new table that was allocated must have
        // been given back.
        EXPECT_EQ(firmware.pool_blocks().size(), pool_expected) << c.name;
        for (const fake::PoolBlock &block : firmware.pool_blocks()) {
            if (c.seed && block.address == installed) {
                EXPECT_EQ(block.type, static_cast<UINT32>(EfiACPIReclaimMemory)) << c.name;
            }
        }
    }
}

// A "RandomSeed" variable that grows between the size query and the read.
class GrowingVariableFirmware : public WipeWatchingFirmware {
public:
    EFI_STATUS GetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size, VOID *data) override
    {
        // A null buffer is the size query and is answered with the true 16 bytes. Before the read
        // the variable is replaced by one of 40 bytes, so the room set aside from the first answer
        // is too small.
        if (data != nullptr)
            set_variable(u"RandomSeed", seed_guid, 7, pattern(40, 0x60));
        return WipeWatchingFirmware::GetVariable(name, guid, attributes, size, data);
    }
};

// The grown variable has to be dropped as a source without spoiling the seed that the RNG already
// supplied.
TEST(RandomSeedTable, AVariableThatGrewIsNotReadPastItsRoom)
{
    GrowingVariableFirmware firmware;
    FakeRng rng;
    firmware.install_protocol(EFI_RNG_PROTOCOL_GUID, rng.protocol());
    firmware.set_variable(u"RandomSeed", seed_guid, 7, variable_bytes);

    EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS);

    const auto *table = static_cast<const uint8_t *>(firmware.configuration_table(seed_guid));
    ASSERT_NE(table, nullptr);
    // The size word counts the 32 bytes obtained, not the 48 bytes of room in the allocation.
    EXPECT_EQ(bytes(table, table + 4), (bytes{32, 0, 0, 0}));
    EXPECT_EQ(bytes(table + 4, table + 36), rng_bytes);
    // The 16 bytes set aside for the variable hold nothing, so they must be zero and not whatever
    // the pool contained.
    EXPECT_TRUE(all_zero(bytes(table + 36, table + 52)));
    EXPECT_EQ(firmware.pool_allocation_sizes(), std::vector<UINTN>{52});
    // The variable was not used, so it is not deleted either.
    EXPECT_TRUE(firmware.variable(u"RandomSeed", seed_guid).has_value());
    EXPECT_EQ(firmware.console_utf8(), "");
}

TEST(RandomSeedTable, ReadFirmwareRngLooksTheProtocolUpEachTime)
{
    fake::FakeFirmware firmware;
    uint8_t buffer[8] = {};
    // Asked before the protocol exists. The later calls succeed in finding it, so this miss may
    // not be remembered.
    EXPECT_EQ(read_firmware_rng(sizeof buffer, buffer), EFI_NOT_FOUND);

    FakeRng rng;
    firmware.install_protocol(EFI_RNG_PROTOCOL_GUID, rng.protocol());
    rng.answers({EFI_SUCCESS, EFI_NOT_READY});
    EXPECT_EQ(read_firmware_rng(sizeof buffer, buffer), EFI_SUCCESS);
    EXPECT_EQ(bytes(buffer, buffer + 8), pattern(8, 0x10));
    // A failure is returned as it is, with no second attempt: the call list below has one entry
    // for it.
    EXPECT_EQ(read_firmware_rng(5, buffer), EFI_NOT_READY);
    EXPECT_EQ(rng.calls(), (std::vector<std::string>{"default 8", "default 5"}));
    // One lookup for each of the three calls, the one that found nothing included.
    EXPECT_EQ(firmware.calls(Service::LocateProtocol), 3u);
    EXPECT_TRUE(firmware.pool_blocks().empty());
}

}  // namespace
