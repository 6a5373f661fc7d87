/*
 * Defines both log channels at notice severity and exports them through the references that
 * websocket-session.h declares.
 */
#include "zq-net/websocket-session.h"

namespace zqNet {

namespace {
zq::LogChannel s_websocketLog{"zqNetWebsocket", zq::LogSeverity::notice};
zq::LogChannel s_connectorMessagesLog{"zqConnectorMessages", zq::LogSeverity::notice};
} // namespace

zq::LogChannel& websocketLogChannel = s_websocketLog;
zq::LogChannel& connectorMessagesLogChannel = s_connectorMessagesLog;

} // namespace zqNet
