/*
 * Keeps what the port passes to a handler, so that tests can inspect it afterwards, and builds
 * frames with a chosen id and payload to send. Headers and payload positions are stored together,
 * so equal indexes belong to the same frame. Handlers given the same log write into it in call
 * order, which shows the order across handlers.
 */
#pragma once
// A protocol handler that records what the port tells it, and a message
// with no payload, for the port's own tests.

#include <string>
#include <vector>

#include "protocol/msg_base.h"
#include "protocol/protocol_base.h"

namespace LumoTest {

class CRecordingHandler : public Tarn::Port::CProtocolBase {
public:
    CRecordingHandler(Tarn::Port::IPort* port, uint32_t number, int32_t version, std::vector<std::string>* log = nullptr)
        : CProtocolBase(port, version), m_number(number), m_log(log) {}

    void OnMessage(Tarn::Port::CBitBuffer& buffer, const Tarn::Port::FrameHeader& header) override
    {
        headers.push_back(header);
        payloadStart.push_back(buffer.GetPos());
        Note("message");
    }
    void OnConnect() override { Note("connect"); }
    void OnDisconnect() override { Note("disconnect"); }
    void OnError(const Tarn::Port::PortError& error) override
    {
        errors.push_back(error);
        Note("error");
    }
    uint32_t ProtocolNumber() const override { return m_number; }

    std::vector<Tarn::Port::FrameHeader> headers;
    std::vector<uint32_t> payloadStart;
    std::vector<Tarn::Port::PortError> errors;

private:
    void Note(const char* what)
    {
        // The log is optional and not owned; when given, it must outlive the handler. Protocol 7
        // connecting adds "7:connect".
        if (m_log)
            m_log->push_back(std::to_string(m_number) + ":" + what);
    }
    uint32_t m_number;
    std::vector<std::string>* m_log;
};

/// A message with an id and a byte payload of its own.
class CBytesMsg : public Tarn::Port::CMsgBase {
public:
    CBytesMsg(Tarn::Port::CProtocolBase* owner, uint32_t id, std::vector<uint8_t> payload = {})
        : CMsgBase(owner, id), m_payload(std::move(payload)) {}

private:
    void EncodePayload(Tarn::Port::CBitBuffer& buffer) override
    {
        for (uint8_t b : m_payload)
            buffer.WriteU8(b);
    }
    void DecodePayload(Tarn::Port::CBitBuffer& buffer) override
    {
        // Reads as many bytes as the payload already holds, so a message built without one decodes
        // nothing.
        for (auto& b : m_payload)
            b = buffer.ReadU8();
    }

    std::vector<uint8_t> m_payload;
};

} // namespace LumoTest
