-- The infrastructure's conversation index, which the messenger client asks for a user's chats
-- and for whether a chat is end-to-end encrypted: every user gets the list of the option
-- velok_conversations (attribute tables of <conversation/>).
local st = require "util.stanza";
local conversations = module:get_option("velok_conversations", {});

module:hook("iq-get/self/urn:xmpp:conversations1:0:conversations", function(event)
	local reply = st.reply(event.stanza):tag("conversations", { xmlns = "urn:xmpp:conversations1:0" });
	for _, attributes in ipairs(conversations) do
		reply:tag("conversation", attributes):up();
	end
	event.origin.send(reply);
	return true;
end);
