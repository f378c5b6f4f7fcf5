#include "shell/session_history.h"

#include <cstdio>
#include <utility>
#include <webkit2/webkit2.h>

namespace brx::shell {

namespace {

    void log_line(const std::string& text)
    {
        std::fprintf(stderr, "[shell] %s\n", text.c_str());
    }

    // WebKitGTK's serialized session state, version 2: the entries of the list (each a title, the
    // top frame's state and the policy for external addresses) and the index of the current one.
    // A frame's state: its address, the address it was first asked for, the referrer, the frame's
    // name, form state, the state object, the document and entry sequence numbers, the scroll
    // position, the scale, a form body, and the states of its frames.
    constexpr guint16 kSessionStateVersion = 2;
#define BRX_FRAME_STATE "(ssssasmayxx(ii)dm(sa(uaysxmxmds))av)"
#define BRX_ENTRY "(s" BRX_FRAME_STATE "u)"
    constexpr const char* kFrameStateType = BRX_FRAME_STATE;
    constexpr const char* kEntryType = BRX_ENTRY;
    constexpr const char* kSessionStateType = "(qa" BRX_ENTRY "mu)";
    constexpr gsize kAddressField = 0;
    constexpr gsize kFirstAddressField = 1;
    constexpr gsize kFramesField = 11;

    // The sequence numbers of an entry made here. WebKit counts its own up from the time the
    // process started, so these, counted down from zero, never name a document of WebKit's, nor
    // one of an earlier load made here: a step to an entry whose document numbers match the shown
    // document's would not load anything.
    gint64 next_sequence_number()
    {
        static gint64 next = 0;
        return --next;
    }

    // The session state of the view as WebKit writes it, read as version 2, or null.
    GVariant* read_session_state(WebKitWebView* view)
    {
        WebKitWebViewSessionState* session = webkit_web_view_get_session_state(view);
        GBytes* bytes = webkit_web_view_session_state_serialize(session);
        webkit_web_view_session_state_unref(session);
        GVariant* state = g_variant_ref_sink(
            g_variant_new_from_bytes(G_VARIANT_TYPE(kSessionStateType), bytes, FALSE));
        g_bytes_unref(bytes);
        guint16 version = 0;
        if (g_variant_is_normal_form(state))
            g_variant_get_child(state, 0, "q", &version);
        if (version != kSessionStateVersion) {
            g_variant_unref(state);
            return nullptr;
        }
        return state;
    }

    std::string text_field(GVariant* frame, gsize field)
    {
        GVariant* value = g_variant_get_child_value(frame, field);
        std::string text = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        return text;
    }

    // Whether the frame, or a frame in it at any depth, shows `address` or was first asked for it
    // (the web UI may have changed its shown address since, by script).
    bool shows(GVariant* frame, const std::string& address)
    {
        if (text_field(frame, kAddressField) == address
            || text_field(frame, kFirstAddressField) == address)
            return true;
        GVariant* frames = g_variant_get_child_value(frame, kFramesField);
        bool found = false;
        for (gsize i = 0, n = g_variant_n_children(frames); i < n && !found; ++i) {
            GVariant* boxed = g_variant_get_child_value(frames, i);
            GVariant* child = g_variant_get_variant(boxed);
            found = g_variant_is_of_type(child, G_VARIANT_TYPE(kFrameStateType))
                && shows(child, address);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(frames);
        return found;
    }

    // A history of one entry: the page's address, not yet loaded.
    GBytes* history_of_one(const std::string& uri)
    {
        const gint64 document = next_sequence_number();
        const gint64 entry = next_sequence_number();
        GVariant* frame = g_variant_new("(ssss@as@mayxx(ii)d@m(sa(uaysxmxmds))@av)", uri.c_str(),
            uri.c_str(), "", "", g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0),
            g_variant_new_maybe(G_VARIANT_TYPE_BYTESTRING, nullptr), document, entry, 0, 0, 0.0,
            g_variant_new_maybe(G_VARIANT_TYPE("(sa(uaysxmxmds))"), nullptr),
            g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
        GVariant* only = g_variant_new("(s@" BRX_FRAME_STATE "u)", "", frame, 0u);
        GVariant* state = g_variant_ref_sink(g_variant_new("(q@a" BRX_ENTRY "@mu)",
            kSessionStateVersion, g_variant_new_array(G_VARIANT_TYPE(kEntryType), &only, 1),
            g_variant_new_maybe(G_VARIANT_TYPE_UINT32, g_variant_new_uint32(0))));
        GBytes* bytes = g_variant_get_data_as_bytes(state);
        g_variant_unref(state);
        return bytes;
    }

#undef BRX_ENTRY
#undef BRX_FRAME_STATE

} // namespace

SessionHistory::SessionHistory(WebKitWebView* view, std::string world)
    : m_view(view)
    , m_world(std::move(world))
{
    g_signal_connect(list(), "changed", G_CALLBACK(on_changed), this);
    // The window owns the view; once it is destroyed nothing here touches it again.
    g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
        auto* history = static_cast<SessionHistory*>(self);
        g_signal_handlers_disconnect_by_data(history->list(), history);
        history->m_view = nullptr;
    }),
        this);
}

SessionHistory::~SessionHistory()
{
    if (m_return_source)
        g_source_remove(m_return_source);
    if (m_view) {
        g_signal_handlers_disconnect_by_data(list(), this);
        g_signal_handlers_disconnect_by_data(m_view, this);
    }
    set_start(nullptr);
    set_returned_to(nullptr);
}

WebKitBackForwardList* SessionHistory::list() const
{
    return webkit_web_view_get_back_forward_list(m_view);
}

void SessionHistory::load_afresh(const std::string& uri)
{
    if (!m_view)
        return;
    GBytes* bytes = history_of_one(uri);
    WebKitWebViewSessionState* session = webkit_web_view_session_state_new(bytes);
    g_bytes_unref(bytes);
    WebKitBackForwardListItem* entry = nullptr;
    if (session) {
        webkit_web_view_restore_session_state(m_view, session);
        webkit_web_view_session_state_unref(session);
        entry = webkit_back_forward_list_get_current_item(list());
    }
    if (!entry) {
        log_line("the session history could not begin afresh: " + uri + " is loaded after it");
        webkit_web_view_load_uri(m_view, uri.c_str());
        return;
    }
    webkit_web_view_go_to_back_forward_list_item(m_view, entry);
}

void SessionHistory::page_committed()
{
    if (!m_view)
        return;
    set_start(webkit_back_forward_list_get_current_item(list()));
    m_address.reset();
    m_waiting = false;
    m_off_track = false;
    set_returned_to(nullptr);
    m_user_acted = false;
}

void SessionHistory::frame_pointed_at(const std::string& address)
{
    if (address.empty() || m_address == address)
        return;
    const bool first = !m_address;
    m_address = address;
    if (first)
        return;
    m_waiting = true;
    find_showing_start();
}

bool SessionHistory::step_in_reach(Step step) const
{
    if (!m_view)
        return false;
    WebKitBackForwardList* entries = list();
    return in_reach(webkit_back_forward_list_get_current_item(entries))
        && in_reach(step == Step::Back ? webkit_back_forward_list_get_back_item(entries)
                                       : webkit_back_forward_list_get_forward_item(entries));
}

bool SessionHistory::allow_step()
{
    if (!m_view)
        return false;
    WebKitBackForwardListItem* target = webkit_back_forward_list_get_current_item(list());
    if (in_reach(target)) {
        // The steps to the entry a refusal took the list back to keep its mark: the one that
        // takes it there, and those of the frames inside the web UI that the entry brings back
        // (they are asked for one by one). The page it shows, asking for the refused step again,
        // is not shown once more, however many frames it has.
        if (target != m_returned_to)
            set_returned_to(nullptr);
        m_off_track = false;
        return true;
    }
    // Refused, the list stays at an entry out of reach until it is taken back, if it is.
    m_off_track = true;
    if (m_waiting || !m_start || (m_returned_to == m_start && !m_user_acted))
        return false;
    // A later refusal is taken back again only after the user has acted once more.
    m_user_acted = false;
    set_returned_to(m_start);
    // Not from within WebKit's question: the refusal is answered first.
    if (!m_return_source)
        m_return_source = g_idle_add(on_return, this);
    return false;
}

void SessionHistory::user_acted()
{
    m_user_acted = true;
}

int SessionHistory::on_return(void* self)
{
    auto* history = static_cast<SessionHistory*>(self);
    history->m_return_source = 0;
    const auto steps = history->m_view && history->m_returned_to
        ? history->position_of(history->m_returned_to)
        : std::nullopt;
    // Already there (history.go(0) would load the page again): nothing to take back.
    if (!steps || *steps == 0) {
        if (steps)
            history->m_off_track = false;
        return G_SOURCE_REMOVE;
    }
    // The page's own history.go(), as the menu's Back and Forward step: a step the view itself
    // takes that loads a frame alone leaves the view counted as loading (WebKitGTK 2.50) until
    // the next load of the page.
    const std::string script = "history.go(" + std::to_string(*steps) + ")";
    webkit_web_view_evaluate_javascript(history->m_view, script.c_str(),
        static_cast<gssize>(script.size()), history->m_world.c_str(), nullptr, nullptr, nullptr,
        nullptr);
    return G_SOURCE_REMOVE;
}

void SessionHistory::on_changed(
    WebKitBackForwardList*, WebKitBackForwardListItem* added, void* removed, void* self)
{
    auto* history = static_cast<SessionHistory*>(self);
    if (history->m_waiting) {
        history->find_showing_start();
        if (!history->m_waiting)
            history->m_off_track = false;
        return;
    }
    if (added && history->m_off_track) {
        // WebKit added the entry after the refused one and cut those that followed it, the
        // showing's first among them: the showing goes on from the new entry. So it is too when
        // the web UI adds an entry (pushState) while the list waits to be taken back.
        history->set_start(added);
        history->m_off_track = false;
        return;
    }
    // WebKit cuts only the entries after the list's position, and the list is at an entry out of
    // reach only while off track; so the showing's first entry, gone here, left from the front
    // of a full list, and every entry left came after it.
    if (history->m_start && g_list_find(static_cast<GList*>(removed), history->m_start))
        history->set_start(nullptr);
}

bool SessionHistory::in_reach(WebKitBackForwardListItem* item) const
{
    if (!item || m_waiting)
        return false;
    if (!m_start)
        return true;
    const auto start = position_of(m_start);
    if (!start)
        return true;
    const auto at = position_of(item);
    return at && *at >= *start;
}

// The item's place in the list, counted from the current entry.
std::optional<int> SessionHistory::position_of(WebKitBackForwardListItem* item) const
{
    WebKitBackForwardList* entries = list();
    GList* back = webkit_back_forward_list_get_back_list(entries);
    GList* forward = webkit_back_forward_list_get_forward_list(entries);
    const int before = static_cast<int>(g_list_length(back));
    const int after = static_cast<int>(g_list_length(forward));
    g_list_free(back);
    g_list_free(forward);
    for (int at = -before; at <= after; ++at)
        if (webkit_back_forward_list_get_nth_item(entries, at) == item)
            return at;
    return std::nullopt;
}

// An entry kept in `slot`, held, in place of the one there.
void SessionHistory::hold(WebKitBackForwardListItem*& slot, WebKitBackForwardListItem* item)
{
    if (item)
        g_object_ref(item);
    if (slot)
        g_object_unref(slot);
    slot = item;
}

void SessionHistory::set_start(WebKitBackForwardListItem* item)
{
    hold(m_start, item);
}

void SessionHistory::set_returned_to(WebKitBackForwardListItem* item)
{
    hold(m_returned_to, item);
}

// The showing begins at the first entry whose frames show the address the page gave last.
void SessionHistory::find_showing_start()
{
    if (!m_view || !m_address)
        return;
    GVariant* state = read_session_state(m_view);
    if (!state) {
        if (!std::exchange(m_told_unreadable, true))
            log_line("the session history could not be read: no step through it is taken until "
                     "the page is loaded again");
        return;
    }
    GVariant* entries = g_variant_get_child_value(state, 1);
    GVariant* current = g_variant_get_child_value(state, 2);
    GVariant* index = g_variant_get_maybe(current);
    for (gsize i = 0, n = g_variant_n_children(entries); index && i < n; ++i) {
        GVariant* entry = g_variant_get_child_value(entries, i);
        GVariant* frame = g_variant_get_child_value(entry, 1);
        const bool found = shows(frame, *m_address);
        g_variant_unref(frame);
        g_variant_unref(entry);
        if (!found)
            continue;
        const int at = static_cast<int>(i) - static_cast<int>(g_variant_get_uint32(index));
        if (WebKitBackForwardListItem* item = webkit_back_forward_list_get_nth_item(list(), at)) {
            set_start(item);
            m_waiting = false;
        }
        break;
    }
    if (index)
        g_variant_unref(index);
    g_variant_unref(current);
    g_variant_unref(entries);
    g_variant_unref(state);
}

} // namespace brx::shell
