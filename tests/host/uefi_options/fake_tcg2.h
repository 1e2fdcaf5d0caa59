// A TCG2 protocol for tests: it keeps a copy of every block and event record that HashLogExtendEvent is handed
// and answers with the status the test chooses.
#ifndef TOVAK_TESTS_HOST_UEFI_OPTIONS_FAKE_TCG2_H
#define TOVAK_TESTS_HOST_UEFI_OPTIONS_FAKE_TCG2_H

#include "uefi_stub/efi/tcg2.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace fake {

class FakeTcg2 {
public:
    struct Measurement {
        UINT64 flags;
        std::vector<uint8_t> data;   // the bytes at DataToHash, DataToHashLen of them
        std::vector<uint8_t> event;  // the event record, as many bytes as its Size field says
    };

    FakeTcg2() { interface_.protocol.HashLogExtendEvent = &hash_log_extend_event; }
    FakeTcg2(const FakeTcg2 &) = delete;
    FakeTcg2 &operator=(const FakeTcg2 &) = delete;

    EFI_TCG2_PROTOCOL *protocol() { return &interface_.protocol; }
    void answer(EFI_STATUS status) { status_ = status; }
    const std::vector<Measurement> &measurements() const { return measurements_; }

private:
    // The protocol first, so that the This pointer leads back to the owner.
    struct Interface {
        EFI_TCG2_PROTOCOL protocol;
        FakeTcg2 *owner;
    };

    static EFI_STATUS EFIAPI hash_log_extend_event(EFI_TCG2_PROTOCOL *This, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                                   UINT64 length, EFI_TCG2_EVENT *event)
    {
        FakeTcg2 *self = reinterpret_cast<Interface *>(This)->owner;
        const auto *bytes = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(data));
        const auto *record = reinterpret_cast<const uint8_t *>(event);
        UINT32 size;
        std::memcpy(&size, record, sizeof size);
        self->measurements_.push_back({flags, {bytes, bytes + length}, {record, record + size}});
        return self->status_;
    }

    Interface interface_{{}, this};
    EFI_STATUS status_ = EFI_SUCCESS;
    std::vector<Measurement> measurements_;
};

}  // namespace fake

#endif
