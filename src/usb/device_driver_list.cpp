/*
 * Keeps the entries in a vector addressed by position; finding or removing by path is a linear
 * search. Append does not look for duplicates, so a path may occur twice and the first one wins.
 */
#include "usb/device_driver_list.h"

namespace Brom::USB {

int CUSBDeviceDriverList::Append(const std::string& path)
{
    m_entries.push_back({path, -1});
    return static_cast<int>(m_entries.size()) - 1;
}

int CUSBDeviceDriverList::IndexOf(const std::string& path) const
{
    for (size_t i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].path == path)
            return static_cast<int>(i);
    }
    return -1;
}

void CUSBDeviceDriverList::SetInterfaceClass(int index, int interfaceClass)
{
    if (index >= 0 && index < static_cast<int>(m_entries.size()))
        m_entries[static_cast<size_t>(index)].interfaceClass = interfaceClass;
}

std::string CUSBDeviceDriverList::PathAt(int index) const
{
    if (index < 0 || index >= static_cast<int>(m_entries.size()))
        return {};
    return m_entries[static_cast<size_t>(index)].path;
}

bool CUSBDeviceDriverList::Remove(const std::string& path)
{
    const int index = IndexOf(path);
    if (index < 0)
        return false;
    // Later entries move down by one, so an index obtained earlier may now name another entry or
    // none.
    m_entries.erase(m_entries.begin() + index);
    return true;
}

} // namespace Brom::USB
