// The UI page's one way to the native side: every command it calls, with its exact argument
// object, and every event it listens for. Members return the host's promise unchanged.
const host = window.__VELOK__;
const invoke = host.invoke;
const listen = host.event.listen;
const emit = host.event.emit;

export const Channel = host.Channel;

// on('tabs:update')(handler) subscribes; the handler gets the payload only. The returned
// function unsubscribes once the subscription has settled, so an early call still counts.
function on(event) {
  return (handler) => {
    const subscribed = listen(event, (e) => handler(e.payload));
    return () => {
      subscribed.then((unlisten) => unlisten());
    };
  };
}

const call = (cmd) => () => invoke(cmd);
let readyCall = null;

export const zarn = {
    // The first call asks, and every later one shares its answer.
    ready : () => readyCall ??=
        invoke('ui_ready', {userAgent : navigator.userAgent, uiUrl : location.href}),
    drawn : call('ui_drawn'),
    getState : call('get_state'),
    searchUrl : (query) => invoke('search_url', {query}),
    translate : call('translate_selection'),
    translatePage : call('translate_page'),
    translateText :
        (text, source, target) => invoke('translate_text', {text, source : source || null, target}),
    onLook : on('ui:look'),
    onSettings : on('settings:update'),
    onNoise : on('noise:update'),
    onMic : on('mic:update'),
    onToast : on('ui:toast'),
    onCommand : on('ui:command'),
    onDownload : on('download'),

    tabs : {
        list : call('tab_list'),
        create : (url, active = true, resolve = true, opener = null) => invoke(
            'tab_create', {url : url || null, active, resolve, opener}),
        close : (id) => invoke('tab_close', {id}),
        activate : (id) => invoke('tab_activate', {id}),
        navigate :
            (url, id, resolve = true) => invoke('tab_navigate', {id : id ?? null, url, resolve}),
        nav : (action, id) => invoke('tab_nav', {id : id ?? null, action}),
        focus : call('tab_focus'),
        eval : (id, script, timeoutMs) => {
            const args = { id : id ?? null, script };
            if (timeoutMs !== undefined)
                args.timeoutMs = timeoutMs;
            return invoke('tab_eval', args);
        },
        waitLoad : (id, timeoutMs) => invoke('tab_wait_load', {id : id ?? null, timeoutMs}),
        zoom : (delta) => invoke('tab_zoom', {id : null, delta}),
        thumbnails : call('tab_thumbnails'),
        onUpdate : on('tabs:update'),
    },

    view : {
        setBounds : (b, seq) => invoke('view_bounds', {...b, seq}),
        setHidden : (hidden, seq) => invoke('view_hidden', {hidden, seq}),
    },

    account : {
        open : (section) => invoke('account_open', {section : section || null}),
    },

    infra : {
        importConfig : call('infra_import'),
        open : (id) => invoke('infra_open', {id}),
        signOut : call('infra_signout'),
        profileMenu : call('profile_menu'),
        action : (id) => invoke('popup_action', {id}),
        avatar : (data) => invoke('account_avatar', {data}),
        forget : call('infra_forget'),
        isPage : (url) => invoke('infra_page', {url}),
        mcpTools : (force) => invoke('infra_mcp_tools', {force : !!force}),
        mcpCall : (name, args) => invoke('infra_mcp_call', {name, args}),
        serviceApi : (service, method, path, query, body) => invoke(
            'svc_api', {service, method, path, query, body}),
        messenger : (op, args) => invoke('messenger_api', {op, args : args || null}),
        storageRead : (id, name) => invoke('svc_read_file', {id, name}),
        storageUpload : ({partition, parent, attachment, name, text} = {}) => invoke('svc_upload', {
            partition,
            parent : parent || null,
            attachment : attachment || null,
            name : name || null,
            text : text ?? null,
        }),
        onUpdate : on('infra:update'),
        onProfile : on('infra:profile'),
    },

    agentFiles : {
        pick : call('agent_pick_files'),
        read : (paths) => invoke('agent_read_files', {paths}),
        fromData : (name, data) => invoke('agent_file_data', {name, data}),
    },

    mirelo : {
        notifications : call('mirelo_notifications'),
        open : (index) => invoke('mirelo_notification_open', {index}),
        syncKeys : call('mirelo_sync_keys'),
        storage : (op, key, value) => invoke('mirelo_storage', {op, key, value : value ?? null}),
        onCount : on('mirelo:count'),
        onEvent : on('mirelo:event'),
    },

    popup : {
        open : (kind, x, y, width, height, up) => invoke(
            'popup_open', {kind, x, y, width, height, up : !!up}),
        close : call('popup_close'),
        onClosed : on('popup:closed'),
        onReady : on('popup:ready'),
        test : (payload) => emit('popup:test', payload),
    },

    passwords : {
        pending : call('password_pending'),
        list : call('password_list'),
        reveal : (id) => invoke('password_reveal', {id}),
        remove : (id) => invoke('password_delete', {id, never : null}),
        allow : (origin) => invoke('password_delete', {id : null, never : origin}),
        onOffer : on('password:offer'),
    },

    sessions : {
        list : call('sessions_list'),
        get : (id) => invoke('session_get', {id}),
        // With `keep` ({log, messages}): the session holds the entries after the stored chat's
        // first `keep.log` log entries and `keep.messages` messages.
        save : (session, keep) => invoke('session_save', keep ? {session, keep} : {session}),
        remove : (id) => invoke('session_delete', {id}),
    },

    voice : {
        state : call('voice_state'),
        onSession : on('voice:session'),
        // The voice panels send their own commands and follow the voice events.
        panelCall : (cmd, args) => invoke(cmd, args),
        panelListen : (event, handler) => on(event)(handler),
    },

    studio : {
        state : call('studio_state'),
        install : call('studio_install'),
        start : call('studio_start'),
        stop : call('studio_stop'),
        connect : (key) => invoke('studio_connect', {key}),
        pickFolder : call('studio_pick_folder'),
        panelOpen :
            (x, y, width, height, look) => invoke('studio_panel_open', {x, y, width, height, look}),
        panelPlace : (x, y, width, height) => invoke('studio_panel_place', {x, y, width, height}),
        panelHide : call('studio_panel_hide'),
        onState : on('studio:state'),
        onLog : on('studio:log'),
        onPanel : on('studio:panel'),
    },

    updates : {
        check : call('update_check'),
        install : call('update_install'),
        onAvailable : on('update:available'),
        onProgress : on('update:progress'),
    },

    settings : {
        update : (patch) => invoke('settings_update', {patch}),
    },

    llm : {
        stream : (requestId, body, onChunk) => invoke('llm_stream', {requestId, body, onChunk}),
        abort : (requestId) => invoke('llm_abort', {requestId}),
        models : (baseUrl, apiKey) => invoke('llm_models', {baseUrl, apiKey}),
    },

    history : {
        list :
            (query, before, since, limit) => invoke('history_list', {query, before, since, limit}),
        remove : (ids) => invoke('history_remove', {ids}),
        clear : (since) => invoke('history_clear', {since}),
        clearBrowsingData : (history, downloads, siteData, since) => invoke(
            'clear_browsing_data', {history, downloads, siteData, since}),
    },

    downloads : {
        list : (query) => invoke('downloads_list', {query}),
        open : (id) => invoke('download_open', {id}),
        reveal : (id) => invoke('download_reveal', {id}),
        remove : (id) => invoke('download_remove', {id}),
        clear : call('downloads_clear'),
        folder : call('downloads_folder'),
    },

    ui : {
        confirm : (message) => invoke('ui_confirm', {message}),
        alert : (message) => invoke('ui_alert', {message}),
        devtools : (target) => invoke('open_devtools', {target}),
    },

    e2e : {
        config : call('e2e_config'),
        importConfig : (path) => invoke('e2e_import_config', {path}),
        mark : (name) => invoke('e2e_mark', {name}),
        finish : (code, report) => invoke('e2e_finish', {code, report}),
    },
};
