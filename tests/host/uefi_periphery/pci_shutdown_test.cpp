// The PCI bus-mastering shutdown: which functions lose their drivers, which bridges have Bus Master Enable
// cleared, in which order, and what is printed and released when the handle list cannot be had.
#include "uefi_stub/pci_shutdown.h"

#include "uefi_fake/fake_firmware.h"
#include "uefi_stub/efi/efi.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using fake::Service;

// What happened to the functions, in order: 'd' a disconnection, 'w' a Command write; with the function's index.
struct Event {
    // Both kinds share one list, so a test can check the order of disconnections relative to
    // writes as well as which functions were touched.
    char kind;
    int function;
    bool operator==(const Event &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Event &e)
{
    return out << e.kind << e.function;
}

// Global because two sources append to it: the firmware on a disconnection and each function's
// write callback. Every test, and every case within one, clears it first.
std::vector<Event> g_events;

// One PCI function: its location and a 256-byte configuration space read and written through the PCI I/O
// protocol, one 16-bit unit at a time.
struct FakePciFunction {
    // The callbacks get only this pointer and recover the object by a cast, so the member has to
    // stay at offset zero.
    EFI_PCI_IO_PROTOCOL protocol{}; // first: the stub's pointer is this object's
    int index = 0;
    UINTN bus = 0;
    std::array<uint8_t, 256> config{};
    // Makes GetLocation fail without writing its outputs; configuration reads and writes keep
    // working.
    bool location_fails = false;
    // Offset whose read fails. Left empty it equals no offset, so every well-formed read succeeds.
    std::optional<UINT32> read_fails_at;
    EFI_STATUS write_status = EFI_SUCCESS;

    FakePciFunction(int index_, UINTN bus_, UINT16 class_word, UINT16 command) : index(index_), bus(bus_)
    {
        // The word is copied in host byte order. On a little-endian host 0x0604 is stored as 04
        // then 06, the layout of configuration space, with the base class in the higher byte.
        put(pci_class_offset, class_word);
        put(pci_command_offset, command);
        config[0x09] = 0x5a; // programming interface: plays no part
        // The lambdas capture nothing and find their object through self, so a function may be
        // copied into a vector and still answer for its own data, provided its address is taken
        // after the copy.
        protocol.GetLocation = [](EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device,
                                  UINTN *function) -> EFI_STATUS {
            FakePciFunction *f = of(self);
            if (f->location_fails)
                return EFI_DEVICE_ERROR;
            *segment = 0;
            *bus = f->bus;
            *device = 3;
            *function = 0;
            return EFI_SUCCESS;
        };
        protocol.Pci.Read = [](EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                               UINTN count, VOID *buffer) -> EFI_STATUS {
            FakePciFunction *f = of(self);
            // An access of another shape is turned away before the copy, which always moves two
            // bytes whatever width or count was asked for.
            if (!one_word(width, offset, count))
                return EFI_INVALID_PARAMETER;
            if (f->read_fails_at == offset)
                return EFI_DEVICE_ERROR;
            std::memcpy(buffer, &f->config[offset], 2);
            return EFI_SUCCESS;
        };
        protocol.Pci.Write = [](EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                UINTN count, VOID *buffer) -> EFI_STATUS {
            FakePciFunction *f = of(self);
            if (!one_word(width, offset, count))
                return EFI_INVALID_PARAMETER;
            // The attempt is logged before the status is looked at, so a refused write shows up as
            // an event although the configuration bytes stay unchanged.
            g_events.push_back({'w', f->index});
            if (f->write_status != EFI_SUCCESS)
                return f->write_status;
            std::memcpy(&f->config[offset], buffer, 2);
            return EFI_SUCCESS;
        };
    }
    static FakePciFunction *of(EFI_PCI_IO_PROTOCOL *self) { return reinterpret_cast<FakePciFunction *>(self); }
    // The expectations report a bad access but do not stop the test, so the result also guards the
    // copy. The limit of 255 keeps both bytes inside the 256: offset 254 is the last one that
    // fits.
    static bool one_word(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count)
    {
        EXPECT_EQ(width, EfiPciIoWidthUint16);
        EXPECT_EQ(count, 1u);
        EXPECT_TRUE(offset == pci_class_offset || offset == pci_command_offset) << offset;
        return width == EfiPciIoWidthUint16 && count == 1 && offset < 255;
    }
    void put(UINT32 offset, UINT16 value) { std::memcpy(&config[offset], &value, 2); }
    // Reads the stored bytes directly, so checking the result adds no event and is not affected by
    // read_fails_at.
    UINT16 command() const
    {
        UINT16 value;
        std::memcpy(&value, &config[pci_command_offset], 2);
        return value;
    }
};

// Firmware that records which controllers are disconnected, and can answer the size query as it is told.
class PciFirmware : public fake::FakeFirmware {
public:
    // Filled by add in call order. A handle's position here is the number given in 'd' events,
    // while 'w' events use the function's own index, so functions must be added in index order for
    // the two to agree.
    std::vector<EFI_HANDLE> handles;
    // When set, replaces the answer to the call without a buffer, and the base class is not asked.
    // When empty, the installed handles decide.
    std::optional<EFI_STATUS> size_query_answer; // with size 0

    EFI_STATUS DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) override
    {
        // Null driver and child ask for every driver to be taken off the controller, not one
        // chosen driver or child.
        EXPECT_EQ(driver, nullptr);
        EXPECT_EQ(child, nullptr);
        for (size_t i = 0; i < handles.size(); ++i)
            if (handles[i] == controller)
                g_events.push_back({'d', static_cast<int>(i)});
        return EFI_SUCCESS;
    }
    EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *guid, VOID *key, UINTN *size,
                            EFI_HANDLE *buffer) override
    {
        EXPECT_EQ(type, ByProtocol);
        EXPECT_TRUE(efi_guid_equal(*guid, EFI_PCI_IO_PROTOCOL_GUID));
        // Only the size query is intercepted; a call that brings a buffer goes on to the base
        // class.
        if (size_query_answer && buffer == nullptr) {
            *size = 0;
            return *size_query_answer;
        }
        return FakeFirmware::LocateHandle(type, guid, key, size, buffer);
    }
    void add(FakePciFunction &function)
    {
        // Stores the function's address with the firmware, so the function must not move or be
        // destroyed while the stub may still call it.
        handles.push_back(install_protocol(EFI_PCI_IO_PROTOCOL_GUID, &function.protocol));
    }
};

const std::string busmastering_error = "EFI stub: ERROR: Failed to disable PCI busmastering\r\n";

TEST(PciShutdown, DriversOffBehindBridgesThenBusMasteringOffOnEveryBridge)
{
    g_events.clear();
    PciFirmware firmware;
    // The class word and the bus number vary independently, so each rule has a function that meets
    // it and one that does not. Addresses are taken only once the vector is complete, since growth
    // would move the elements.
    std::vector<FakePciFunction> functions = {
        {0, 0, 0x0604, 0x0007}, // bridge on bus 0: keeps its drivers, loses bus mastering
        {1, 0, 0x0200, 0x0007}, // network controller on bus 0: left alone
        {2, 1, 0x0300, 0x0007}, // VGA-compatible display behind the bridge: keeps its drivers
        {3, 1, 0x0200, 0x0007}, // network controller behind the bridge: disconnected, not written
        {4, 1, 0x0380, 0x0007}, // display controller of another sub-class: disconnected
        {5, 1, 0x0604, 0x0006}, // bridge on bus 1: both
        {6, 2, 0x0604, 0x0003}, // bridge without bus mastering: disconnected, not written
        {7, 0, 0x0600, 0x0007}, // host bridge: never written
        {8, 2, 0x0607, 0x0007}, // CardBus bridge: disconnected, never written
    };
    for (FakePciFunction &f : functions)
        firmware.add(f);

    quiesce_pci_bridges();

    // All disconnections come before the first write, and each pass follows handle order. Function
    // 6 gets no write because 0x0003 already lacks the bus-mastering bit 0x0004.
    EXPECT_EQ(g_events, (std::vector<Event>{{'d', 3}, {'d', 4}, {'d', 5}, {'d', 6}, {'d', 8}, {'w', 0}, {'w', 5}}));
    // Only entries 0 and 5 differ from the start: 0x0007 becomes 0x0003 and 0x0006 becomes 0x0002.
    // The other command bits must survive the clearing.
    const std::vector<UINT16> commands_after = {0x0003, 0x0007, 0x0007, 0x0007, 0x0007,
                                                0x0002, 0x0003, 0x0007, 0x0007};
    for (size_t i = 0; i < functions.size(); ++i)
        EXPECT_EQ(functions[i].command(), commands_after[i]) << i;
    EXPECT_EQ(firmware.console_utf8(), "");
    // One allocation holds the whole list: nine handles of 4 bytes, 36 bytes in all.
    EXPECT_EQ(firmware.pool_allocation_sizes(), std::vector<UINTN>{functions.size() * 4});
    EXPECT_TRUE(firmware.pool_blocks().empty());
}

TEST(PciShutdown, AFunctionThatCannotBeExaminedIsPassedOverAlone)
{
    struct Case {
        const char *name;
        bool location_fails;
        std::optional<UINT32> read_fails_at;
        EFI_STATUS write_status;
        std::vector<Event> events;
        // Expected Command value of the troubled function only; the sound one must end at 0x0002
        // in each case.
        UINT16 command_after;
        std::string console;
    };
    // The two passes need different facts. Disconnection depends on location and class, the write
    // on class and Command, so an unknown location drops only the 'd' event and an unreadable
    // Command only the 'w' event.
    const std::vector<Case> cases = {
        {"location unknown: drivers kept, bus mastering still off", true, {}, EFI_SUCCESS,
         {{'d', 1}, {'w', 0}, {'w', 1}},
         0x0002, ""},
        {"class unreadable: neither pass treats it", false, pci_class_offset, EFI_SUCCESS, {{'d', 1}, {'w', 1}},
         0x0006, ""},
        {"command unreadable: drivers off, nothing written", false, pci_command_offset, EFI_SUCCESS,
         {{'d', 0}, {'d', 1}, {'w', 1}}, 0x0006, ""},
        {"write refused: reported, the next bridge still treated", false, {}, EFI_DEVICE_ERROR,
         {{'d', 0}, {'d', 1}, {'w', 0}, {'w', 1}}, 0x0006, busmastering_error},
    };
    for (const Case &c : cases) {
        g_events.clear();
        PciFirmware firmware;
        // Both are bridges off bus 0 with the bus-mastering bit set, so without trouble each would
        // be disconnected and written.
        FakePciFunction troubled(0, 1, 0x0604, 0x0006);
        FakePciFunction sound(1, 1, 0x0604, 0x0006);
        troubled.location_fails = c.location_fails;
        troubled.read_fails_at = c.read_fails_at;
        troubled.write_status = c.write_status;
        // The troubled function goes first, so a pass that stopped at the error would never reach
        // the sound one and its events would be missing.
        firmware.add(troubled);
        firmware.add(sound);

        quiesce_pci_bridges();

        EXPECT_EQ(g_events, c.events) << c.name;
        EXPECT_EQ(troubled.command(), c.command_after) << c.name;
        EXPECT_EQ(sound.command(), 0x0002) << c.name;
        EXPECT_EQ(firmware.console_utf8(), c.console) << c.name;
        EXPECT_TRUE(firmware.pool_blocks().empty()) << c.name;
    }
}

TEST(PciShutdown, WithoutAHandleListNothingIsDoneAndNothingHeld)
{
    struct Case {
        const char *name;
        std::optional<EFI_STATUS> size_answer;
        // Service::Count stands for no injected failure and goes with nth 0.
        Service failing;
        // Which call of the failing service is refused. It also steers the setup and the expected
        // pool counts below: 0 ends at the size query, 1 at the allocation, 2 at the listing.
        unsigned nth;
        std::string console;
    };
    const std::string locate_error = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";
    const std::vector<Case> cases = {
        {"no handles: not found", std::nullopt, Service::Count, 0, ""},
        {"no handles: success with size 0", EFI_SUCCESS, Service::Count, 0, ""},
        {"size query fails", EFI_DEVICE_ERROR, Service::Count, 0, locate_error},
        {"pool refused", std::nullopt, Service::AllocatePool, 1,
         "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n"},
        {"second query fails", std::nullopt, Service::LocateHandle, 2, locate_error},
    };
    for (const Case &c : cases) {
        g_events.clear();
        PciFirmware firmware;
        FakePciFunction bridge(0, 1, 0x0604, 0x0007);
        // Cases that end at the size query need no handle. The others need one, so that the query
        // reports a nonzero size and the stub goes on to allocate.
        if (c.nth != 0)
            firmware.add(bridge);
        firmware.size_query_answer = c.size_answer;
        if (c.failing != Service::Count)
            firmware.fail_call(c.failing, c.nth, EFI_OUT_OF_RESOURCES);

        quiesce_pci_bridges();

        EXPECT_TRUE(g_events.empty()) << c.name;
        EXPECT_EQ(bridge.command(), 0x0007) << c.name;
        EXPECT_EQ(firmware.console_utf8(), c.console) << c.name;
        EXPECT_TRUE(firmware.pool_blocks().empty()) << c.name;
        // A refused allocation still counts as a call, so both later cases expect one.
        EXPECT_EQ(firmware.calls(Service::AllocatePool), c.nth == 0 ? 0u : 1u) << c.name;
        // Only the case whose second query fails has obtained a buffer, so only there must one be
        // released.
        EXPECT_EQ(firmware.calls(Service::FreePool), c.nth == 2 ? 1u : 0u) << c.name;
    }
}

TEST(PciShutdown, OnlyTheHandlesTheListingReportsAreWalked)
{
    // A function that went away between the size query and the listing: the listing reports one handle fewer
    // than the buffer holds, and the stale slot behind it must not be walked.
    g_events.clear();
    class ShrinkingFirmware : public PciFirmware {
    public:
        EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *guid, VOID *key, UINTN *size,
                                EFI_HANDLE *buffer) override
        {
            // The real listing runs first and fills both slots; only the reported size shrinks.
            // The slot past it still holds a usable handle, so walking it would leave visible
            // events. The size query keeps its full answer because it passes no buffer.
            EFI_STATUS status = PciFirmware::LocateHandle(type, guid, key, size, buffer);
            if (buffer != nullptr && status == EFI_SUCCESS)
                *size -= sizeof(EFI_HANDLE);
            return status;
        }
    } firmware;
    FakePciFunction listed(0, 1, 0x0604, 0x0007);
    FakePciFunction gone(1, 1, 0x0604, 0x0007);
    firmware.add(listed);
    firmware.add(gone);

    quiesce_pci_bridges();

    // A walk sized by the first query would add a disconnection and a write for function 1.
    EXPECT_EQ(g_events, (std::vector<Event>{{'d', 0}, {'w', 0}}));
    EXPECT_EQ(gone.command(), 0x0007);
    EXPECT_TRUE(firmware.pool_blocks().empty());
}

} // namespace
