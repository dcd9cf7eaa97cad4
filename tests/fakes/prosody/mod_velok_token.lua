-- Hands a signed-in client its messenger token: a stream on the WebSocket whose upgrade
-- carried a known bearer token gets a <token access_token=…/> among its features. Here the
-- messenger token is the account's password.
local tokens = module:get_option("velok_tokens", {});

module:hook("stream-features", function(event)
	local session, features = event.origin, event.features;
	if session.type ~= "c2s_unauthed" then return; end
	local request = session.websocket_request;
	local authorization = request and request.headers.authorization;
	local bearer = authorization and authorization:match("^Bearer (.+)$");
	local token = bearer and tokens[bearer];
	if token then
		features:tag("token", { xmlns = "urn:velok:test:token", access_token = token }):up();
	end
end);
