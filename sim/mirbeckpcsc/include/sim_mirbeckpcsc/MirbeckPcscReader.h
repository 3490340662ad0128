// The smart-card reader driver, with the RFID reader behind it, as one reader of the simulated
// PC/SC service: listed under the driver's own reader name while the driver is a smart-card
// reader, and every control request handed to the driver unchanged.
#pragma once

#include <sim_mirbeckhost/MirbeckReaderHost.h>
#include <sim_pcsc/SimPcscService.h>

#include <string>

namespace sim::mirbeckpcsc {

// Both the service and the host are borrowed and must outlive this reader.
class MirbeckPcscReader final {
public:
    MirbeckPcscReader(sim::pcsc::SimPcscService& service,
                      sim::mirbeckhost::MirbeckReaderHost& host);
    ~MirbeckPcscReader();
    MirbeckPcscReader(const MirbeckPcscReader&) = delete;
    MirbeckPcscReader& operator=(const MirbeckPcscReader&) = delete;

    // Lists the reader if the started driver registered the smart-card reader interface, as
    // the service does on arrival; returns whether it is listed.
    bool plug();
    void unplug();
    // The name the service lists, empty while not listed.
    const std::string& name() const { return name_; }

private:
    sim::pcsc::SimPcscService& service_;
    sim::mirbeckhost::MirbeckReaderHost& host_;
    std::string name_;
};

}  // namespace sim::mirbeckpcsc
