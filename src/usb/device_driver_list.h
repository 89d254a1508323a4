#pragma once
// The device interfaces the USB manager knows to be present, in arrival
// order: path and the interface class it was found under. GUI thread only.

#include <cstdint>
#include <string>
#include <vector>

namespace Brom::USB {

struct SDeviceEntry {
    std::string path;
    int interfaceClass = -1;
};

class CUSBDeviceDriverList {
public:
    CUSBDeviceDriverList() = default;
    virtual ~CUSBDeviceDriverList() = default;
    CUSBDeviceDriverList(const CUSBDeviceDriverList&) = delete;
    CUSBDeviceDriverList& operator=(const CUSBDeviceDriverList&) = delete;

    /// Appends an entry without a class; returns its index.
    int Append(const std::string& path);
    /// Index of the first entry with this path (compared byte for byte), or -1.
    int IndexOf(const std::string& path) const;
    void SetInterfaceClass(int index, int interfaceClass);
    bool Contains(const std::string& path) const { return IndexOf(path) >= 0; }
    uint16_t Count() const { return static_cast<uint16_t>(m_entries.size()); }
    /// Path at an index; empty outside the list.
    std::string PathAt(int index) const;
    /// Removes the first entry with this path; false when there is none.
    bool Remove(const std::string& path);
    void Clear() { m_entries.clear(); }

private:
    std::vector<SDeviceEntry> m_entries;
};

} // namespace Brom::USB
