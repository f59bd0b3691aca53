#pragma once

// The outbound channels a message can take, by name. Any thread.

namespace vesk::notifier {

enum class Channel { Dingtalk, Wecom, Email, Webhook, Alertmanager };

inline constexpr Channel kAllChannels[] = {Channel::Dingtalk, Channel::Wecom, Channel::Email,
                                           Channel::Webhook, Channel::Alertmanager};

// "dingtalk", "wecom", "email", "webhook" or "alertmanager".
const char* channelName(Channel c);
// The channel of a name channelName gives; false for any other text.
bool channelFromName(const char* name, Channel& out);

}  // namespace vesk::notifier
