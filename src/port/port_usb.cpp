/*
 * Connects the protocol handlers to a USB stream that the factory creates, and reports to a
 * listener through posted events. Outgoing frames are checked for complete encoding, written to
 * the stream and traced; incoming blocks are traced, checked and dispatched by ReceiveFrame.
 * Failed transfers go through ErrorPath, which tells the handlers first and the listener second. A
 * busy device disables the stream and starts a single delayed retry that creates a new one. The
 * stream may be null between these steps, so its users test it first.
 */
#include "port/port_usb.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "file/user_file.h"
#include "protocol/protocol_base.h"
#include "usb/factory.h"
#include "usb/stream_duplex.h"
#include "usb/usb_man.h"

namespace Brom::Port {

using Tarn::Port::CBitBuffer;
using Tarn::Port::CProtocolBase;
using Tarn::Port::PortError;
using USB::SUSBResult;
using USB::XUSBException;

namespace {

constexpr int kPortId = -1;
constexpr uint8_t kNoDevice = 255;

} // namespace

CPortUSB::CPortUSB(USB::CFactory* factory, const USB::SDeviceFilter& filter, wxEvtHandler* listener, bool passive)
    : CEventHandlerEx(kPortId), m_factory(factory), m_passive(passive), m_retryTimer(this, kRetryTimerId)
{
    m_filter = filter;
    SetTarget(listener);

    // The methods are bound before the port joins the factory's chain, so an event that comes
    // through the chain finds them in place.
    Bind(USB::EVT_USB_DEVICE_BUSY, &CPortUSB::OnBusy, this);
    Bind(USB::EVT_USB_STREAM_READ, &CPortUSB::OnReceive, this);
    Bind(USB::EVT_USB_STREAM_WRITTEN, &CPortUSB::OnWriteDone, this);
    Bind(USB::EVT_USB_STREAM_INTERRUPT, &CPortUSB::OnInterrupt, this);
    Bind(USB::EVT_USB_STREAM_RESULT, &CPortUSB::OnStreamResult, this);
    Bind(USB::EVT_USB_STREAM_OPENED, &CPortUSB::OnOpened, this);
    Bind(USB::EVT_USB_STREAM_REMOVED, &CPortUSB::OnClosed, this);
    Bind(wxEVT_TIMER, &CPortUSB::OnRetry, this, kRetryTimerId);

    m_factory->PushHandler(this);
    try {
        OpenStream();
    } catch (...) {
        // No destructor runs: leave the factory's chain here.
        m_factory->RemoveHandler(this);
        throw;
    }
    // GetDevice is null while the stream waits for a device. The limit then stays 0, and so does
    // MaxMessageSize(), until OnOpened or OnRetry sets it.
    if (const USB::CUSBDeviceInfo* device = GetDevice(); device && IsOpen())
        m_maxMessageSize = device->maxMessageSize;
}

CPortUSB::~CPortUSB()
{
    // The handlers are called here, so each one must still be alive or already unregistered when
    // the port is destroyed. They hear of it while the stream still exists.
    NotifyDisconnect();
    m_factory->RemoveHandler(this);
    m_stream.reset();
    m_retryTimer.Stop();
}

void CPortUSB::OpenStream()
{
    // The old stream is destroyed before the new one is requested; plain assignment would keep it,
    // and any hold it has on the device, until the new one existed. If CreateStream throws,
    // m_stream stays null.
    m_stream.reset();
    m_stream = m_factory->CreateStream(m_filter, this, kPortId, m_passive);
}

const USB::CUSBDeviceInfo* CPortUSB::GetDevice() const
{
    static const USB::CUSBDeviceInfo kNoStream;
    return m_stream ? m_stream->GetDeviceInfo() : &kNoStream;
}

bool CPortUSB::IsOpen() const
{
    return m_stream && m_stream->IsOpen();
}

uint32_t CPortUSB::Register(CProtocolBase* handler)
{
    const uint32_t number = CPortUSBBase::Register(handler);
    // The base returns the number even for a handler it refused, so the range test keeps one that
    // sits in no slot from getting OnConnect.
    if (number < kSlotCount && IsOpen() && !m_passive)
        handler->OnConnect();
    return number;
}

uint32_t CPortUSB::MaxMessageSize() const
{
    // A device may accept frames larger than one transfer buffer; senders
    // size their frames by this value, so it is what the port can carry.
    return std::min(m_maxMessageSize, USB::CUSBMan::kBufferSize);
}

bool CPortUSB::RefuseUnencoded(const CBitBuffer& buffer)
{
    if (IsEncodedFrame(buffer))
        return false;
    const PortError error{Tarn::Port::kPortBufferSizeError, 0};
    NotifyError(error);
    PostPortEvent(EVT_PORT_USB_ERROR, ErrorText(error));
    return true;
}

bool CPortUSB::IsEncodedFrame(const CBitBuffer& buffer) const
{
    // A message that did not fit its buffer leaves the failed mark (and
    // often a position of 0: an empty buffer takes not even the header).
    // What goes out must be a whole frame whose length field names exactly
    // the bytes that would be written.
    if (buffer.Failed() || buffer.GetData() == nullptr || buffer.GetPos() % 8 != 0)
        return false;
    const uint32_t length = buffer.GetPos() / 8;
    if (length < kMinFrameSize)
        return false;
    const uint8_t* p = buffer.GetData();
    // The length field is stored with its highest byte first: 00 00 01 02 gives 258. The casts
    // keep the shifts unsigned, since a first byte of 0x80 or more would not fit a shifted int.
    const uint32_t field = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    return field == length;
}

int32_t CPortUSB::Send(CProtocolBase* handler, CBitBuffer& buffer)
{
    const uint32_t length = buffer.GetPos() / 8;
    if (RefuseUnencoded(buffer))
        return -1;
    if (!m_stream) {
        ErrorPath({USB::kResultWriteFailed, ENODEV});
        return -1;
    }
    try {
        // The handler's address travels with the write as a plain number and comes back in
        // OnWriteDone as the event's tag.
        const int32_t sequence =
            m_stream->WriteAsync(buffer.GetData(), length, reinterpret_cast<uintptr_t>(handler));
        // Traced only after the stream has taken the frame; if the write throws, no line is
        // logged.
        TraceFrame("tx", buffer.GetData(), length);
        return sequence;
    } catch (const XUSBException& e) {
        ErrorPath(e.Result());
        return -1;
    }
}

int32_t CPortUSB::SendSync(CProtocolBase*, CBitBuffer& buffer)
{
    const uint32_t length = buffer.GetPos() / 8;
    if (RefuseUnencoded(buffer))
        return -1;
    if (!m_stream) {
        ErrorPath({USB::kResultWriteFailed, ENODEV});
        return -1;
    }
    try {
        const int32_t written = m_stream->WriteSync(buffer.GetData(), length);
        TraceFrame("tx", buffer.GetData(), length);
        return written;
    } catch (const XUSBException& e) {
        ErrorPath(e.Result());
        return -1;
    }
}

int32_t CPortUSB::PortCode(int32_t resultCode)
{
    return PortCodeOfResult(resultCode);
}

// Maps the port code back to the USB result that PortCode shifted: 13 stands for result 1 again. A
// code with no known result loses its detail, as the number would mean nothing there.
std::string CPortUSB::PortErrorText(const PortError& error) const
{
    // The port's own kinds (1..7) never get here: ErrorText answers them.
    const int32_t result = ResultOfPortCode(error.code);
    return USB::ResultText({result, result == USB::kResultUnknown ? 0 : error.detail});
}

void CPortUSB::ErrorPath(const SUSBResult& result)
{
    // Handlers get the shifted port code, so USB results do not collide with the port's own kinds
    // 1..7; the listener gets the text of the unshifted result.
    const PortError error{PortCode(result.code), result.detail};
    NotifyError(error);
    PostPortEvent(EVT_PORT_USB_ERROR, USB::ResultText(result));
}

void CPortUSB::PostPortEvent(wxEventType type, const std::string& text)
{
    CPortUSBEvent event(type, GetId(), text);
    event.SetEventObject(this);
    Post(event);
}

void CPortUSB::PostAccessDenied()
{
    CPortUSBEventEx event(EVT_PORT_USB_ACCESS_DENIED, GetId(), "Access denied", m_busyIndex);
    event.SetEventObject(this);
    Post(event);
}

// --- events (GUI thread) -------------------------------------------------------

void CPortUSB::OnBusy(USB::CEvent& event)
{
    const uint8_t index = event.GetIndex();
    // While the port is open, only its own device or the index 255 concerns it. While it is not
    // open, a busy report for any index is taken as its own, because the stream may not have a
    // device yet.
    const bool ours = m_stream && m_stream->GetDeviceIndex() == index;
    if (IsOpen() && !ours && index != kNoDevice) {
        event.Skip(); // another device: not this port's business
        return;
    }
    // The narrowing turns 255 into -1, the value m_busyIndex also starts with; an index such as 3
    // stays 3.
    m_busyIndex = static_cast<int8_t>(index);
    if (m_passive) {
        PostAccessDenied();
        return;
    }
    if (m_stream)
        m_stream->SetEnabled(false);
    m_retryTimer.StartOnce(kRetryDelayMs);
}

void CPortUSB::OnRetry(wxTimerEvent&)
{
    // The device may have opened during the delay; a second stream would then replace a working
    // one.
    if (m_passive || IsOpen())
        return;
    try {
        OpenStream();
    } catch (const XUSBException& e) {
        if (e.Result().code == USB::kResultDeviceBusy)
            return;
        m_stream.reset();
    }
    if (IsOpen()) {
        if (const USB::CUSBDeviceInfo* device = GetDevice())
            m_maxMessageSize = device->maxMessageSize;
    } else {
        PostAccessDenied();
    }
}

void CPortUSB::OnReceive(USB::CIOEvent& event)
{
    uint8_t* data = event.GetData();
    // A block without data counts as length 0. If its result is success, ReceiveFrame still
    // refuses it as too short.
    const uint32_t length = data ? static_cast<uint32_t>(event.GetLength()) : 0;
    // Traced before the result is looked at, so data that arrives with a failed read appears in
    // the trace too.
    TraceFrame("rx", data, length);
    if (event.GetResult().code != USB::kResultSuccess) {
        ErrorPath(event.GetResult());
        return;
    }
    // The bit buffer counts in bits, hence the factor of 8.
    CBitBuffer buffer(data, length * 8);
    const int32_t kind = ReceiveFrame(buffer);
    if (kind == 0)
        return;
    const PortError error{kind, 0};
    NotifyError(error);
    PostPortEvent(EVT_PORT_USB_ERROR, ErrorText(error));
}

void CPortUSB::OnWriteDone(USB::CIOEvent& event)
{
    if (event.GetResult().code != USB::kResultSuccess) {
        ErrorPath(event.GetResult());
        return;
    }
    // The tag is only compared with the filed handlers, never followed
    // unless one of them is it: the sender may be gone.
    auto* handler = reinterpret_cast<CProtocolBase*>(event.GetTag());
    if (handler && IsRegistered(handler))
        handler->OnSent(static_cast<uint32_t>(event.GetSequence()));
}

void CPortUSB::OnInterrupt(USB::CIOEvent& event)
{
    // Only failures matter here; a successful interrupt transfer is dropped without being
    // dispatched.
    if (event.GetResult().code != USB::kResultSuccess)
        ErrorPath(event.GetResult());
}

void CPortUSB::OnStreamResult(USB::CResultEvent& event)
{
    ErrorPath(event.GetResult());
}

void CPortUSB::OnOpened(USB::CEvent&)
{
    // A retry still pending from OnBusy is cancelled, since the stream is open now.
    m_retryTimer.Stop();
    const USB::CUSBDeviceInfo* device = m_stream ? m_stream->GetDeviceInfo() : nullptr;
    // Set before the handlers are told, so that one asking for MaxMessageSize() in its OnConnect
    // gets the limit of the new device.
    if (device)
        m_maxMessageSize = device->maxMessageSize;
    NotifyConnect();
    PostPortEvent(EVT_PORT_USB_OPENED, device ? device->productName : std::string());
}

void CPortUSB::OnClosed(USB::CEvent&)
{
    m_retryTimer.Stop();
    NotifyDisconnect();
    PostPortEvent(EVT_PORT_USB_CLOSED, std::string());
}

// --- wire trace ------------------------------------------------------------------

bool CPortUSB::SetWireTrace(const std::string& path, std::string& reason)
{
    // The old file is closed first, which lets the same path be opened again and leaves the trace
    // off if opening fails.
    m_wireTrace.reset();
    if (path.empty())
        return true;
    // Never waits: a FIFO that nothing reads is refused, not waited on.
    std::FILE* file = Lumo::File::OpenStreamForWriting(path, reason);
    if (!file)
        return false;
    m_wireTrace.reset(file);
    return true;
}

namespace {

// Taken while the program starts (static initialisation, before main), so
// that every trace line of the process counts from the same moment.
const std::chrono::steady_clock::time_point kProgramStart = std::chrono::steady_clock::now();

} // namespace

uint64_t CPortUSB::TraceMicroseconds()
{
    const auto elapsed = std::chrono::steady_clock::now() - kProgramStart;
    // The steady clock does not run backwards, so the difference is not negative and the cast to
    // unsigned keeps its value.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

void CPortUSB::TraceFrame(const char* direction, const uint8_t* data, uint32_t length)
{
    if (!m_wireTrace)
        return;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string line = std::to_string(TraceMicroseconds());
    // The 5 covers two spaces, the two letters of the direction and the line end; a frame of 3
    // bytes adds 5 + 6 = 11 characters to the time stamp.
    line.reserve(line.size() + 5 + 2 * static_cast<size_t>(length));
    line.push_back(' ');
    line.append(direction);
    line.push_back(' ');
    for (uint32_t i = 0; i < length; ++i) {
        // High half first: the byte 0xA5 is written as "a5".
        line.push_back(kHex[data[i] >> 4]);
        line.push_back(kHex[data[i] & 0x0F]);
    }
    line.push_back('\n');
    // One line per frame, kept even if the program ends abruptly.
    errno = 0;
    // Flushing each line also brings a full disk to light at the frame concerned rather than at
    // some later one.
    if (std::fwrite(line.data(), 1, line.size(), m_wireTrace.get()) == line.size() &&
        std::fflush(m_wireTrace.get()) == 0)
        return;
    // errno was cleared before the write, so an older error cannot pass for the reason. The text
    // is copied now because closing the file may change errno.
    const std::string reason = errno != 0 ? std::strerror(errno) : std::string("write failed");
    // The trace is off before the callback runs, so the callback can start a new one, and later
    // frames do not report the failure again.
    m_wireTrace.reset();
    if (m_wireTraceFailed)
        m_wireTraceFailed(reason);
}

} // namespace Brom::Port
