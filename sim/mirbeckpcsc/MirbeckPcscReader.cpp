/*
 * Forwards each control call for one listed reader to the host and turns the host's status into a
 * PC/SC result. The name stored by a successful plug doubles as the listed flag, so unplug does
 * nothing while it is empty.
 */
#include "sim_mirbeckpcsc/MirbeckPcscReader.h"

#include <utility>
#include <vector>

namespace sim::mirbeckpcsc {

MirbeckPcscReader::MirbeckPcscReader(sim::pcsc::SimPcscService& service,
                                     sim::mirbeckhost::MirbeckReaderHost& host)
    : service_(service), host_(host) {}

MirbeckPcscReader::~MirbeckPcscReader() {
    // The registered function captures this, so the service entry must go before the object does.
    unplug();
}

bool MirbeckPcscReader::plug() {
    // Runs before the checks, so a plug that fails leaves no stale entry behind.
    unplug();
    if (!host_.started() || !host_.isSmartCardReader())
        return false;
    std::string name = host_.readerName();
    if (name.empty())
        return false;
    service_.addReaderWithOutputSize(
        name,
        [this](DWORD controlCode, const std::vector<std::uint8_t>& in, DWORD outSize,
               std::vector<std::uint8_t>& reply) -> LONG {
            sim::mirbeckhost::ControlReply answer = host_.control(
                static_cast<std::uint32_t>(controlCode), in, static_cast<std::uint32_t>(outSize));
            // An error returns with reply left empty.
            if (const std::uint32_t error =
                    sim::mirbeckhost::MirbeckReaderHost::win32ErrorOf(answer.status);
                error != 0)
                return static_cast<LONG>(error);
            reply = std::move(answer.data);
            return SCARD_S_SUCCESS;
        });
    name_ = std::move(name);
    return true;
}

void MirbeckPcscReader::unplug() {
    if (name_.empty())
        return;
    service_.removeReader(name_);
    name_.clear();
}

}  // namespace sim::mirbeckpcsc
