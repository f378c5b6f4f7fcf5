// The window's session history, as WebKit keeps it, and what of it stays in reach.
//
// WebKit keeps one history for the top-level document and every frame in it: each load of the
// shell's page adds an entry, and so does each page the web UI opens in its frame, and each new
// address the page gives that frame. Two kinds of entry lead where nothing answers any more: one
// of an earlier document of the shell's page (going there would load that page again, which the
// navigation policy refuses: only the shell's own loads commit at the top), and one of an earlier
// showing of the web UI within the present document (its frame address carries a token the page
// no longer answers, or a port the services no longer use). Two rules keep them out of reach.
//
// - Each load of the shell's page begins a history of its own. The view's history is replaced by
//   one that holds the page's address alone, and the view goes to that entry, which loads it;
//   once it has committed there is no entry of an earlier document to step to, from the menu, the
//   keyboard or a script. WebKit has no call that clears its history; restoring a session state
//   made for the purpose is the one way, and its format is WebKit's own (version 2 in WebKitGTK
//   2.50). Should WebKit not take the state, the page is loaded as before and the entries before
//   it are out of reach by the second rule.
// - Within one document, the entries of the web UI's present showing begin at the entry where its
//   frame first showed the address the page gave it last (the page's frame address carries a
//   token of its own for each showing, so that address names the showing). The shell's own
//   script world tells the shell each address the page gives a frame; until the entry of a new
//   address has committed, no entry is in reach. The first showing in a document replaces the
//   document's own entry (a frame that has shown nothing yet is replaced, not added to), so there
//   the showing begins at the document's entry.
//
// Out of reach means: the context menu shows its Back or Forward towards it as WebKit shows a
// step it cannot take, and a step towards it (the web UI's own history.back() or history.go(-n),
// from a key it handles or a script, the menu of a frame inside the web UI) is refused. WebKit
// has moved its list to the step's target by the time it asks, and a refused step leaves it
// there while the frame still shows the page it showed; the list is then taken back to the
// showing's first entry by the page's own history.go() from the shell's script world, which
// shows that page again (or goes there from a later one). Once only, unless the user has acted
// in between: when the page shown there, or a page it opens, asks for a refused step again
// before any key press, button press or touch in the window, the list stays where WebKit left
// it, and the next page the web UI opens begins the showing anew, since WebKit cuts the entries
// after the list's position when it adds one. Nothing in the page's own events tells a page that
// steps back each time it is shown (a loop, which taking it back over and over would feed) from a
// person who steps back a second time on purpose; the person presses something on the way, by the
// web UI's own Back button, the context menu or a key, and a step asked for after such a press is
// taken back again.
//
// Failure rule: a session history WebKit does not take, or one that cannot be read, is one line
// on standard error; nothing here panics. Main thread only.
#pragma once

#include <optional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitBackForwardList WebKitBackForwardList;
typedef struct _WebKitBackForwardListItem WebKitBackForwardListItem;
typedef struct _GList GList;

namespace brx::shell {

class SessionHistory {
public:
    // `world`: the script world of the shell's own, where it steps through history itself.
    SessionHistory(WebKitWebView* view, std::string world);
    ~SessionHistory();
    SessionHistory(const SessionHistory&) = delete;
    SessionHistory& operator=(const SessionHistory&) = delete;

    // Loads `uri` as the first and only entry of a new history.
    void load_afresh(const std::string& uri);
    // A document of the shell's page committed at the top.
    void page_committed();
    // The page gave one of its frames this address.
    void frame_pointed_at(const std::string& address);

    // Whether WebKit's Back, or Forward, leads from the list's position to an entry in reach (false
    // where it leads nowhere).
    enum class Step { Back, Forward };
    bool step_in_reach(Step step) const;

    // Asked for a step through history that WebKit is about to take, its list already at the
    // step's target: true when the step may go on. When it may not, the list is taken back as the
    // header says.
    bool allow_step();
    // The user pressed a key or a button, or touched the window: a refused step asked for from
    // now on is taken back even where one was taken back already.
    void user_acted();

private:
    static void on_changed(
        WebKitBackForwardList*, WebKitBackForwardListItem* added, void* removed, void* self);
    static int on_return(void* self);
    WebKitBackForwardList* list() const;
    bool in_reach(WebKitBackForwardListItem* item) const;
    std::optional<int> position_of(WebKitBackForwardListItem* item) const;
    static void hold(WebKitBackForwardListItem*& slot, WebKitBackForwardListItem* item);
    void set_start(WebKitBackForwardListItem* item);
    void set_returned_to(WebKitBackForwardListItem* item);
    void find_showing_start();

    WebKitWebView* m_view;
    std::string m_world;
    // The first entry in reach (held); null when every entry of the list is.
    WebKitBackForwardListItem* m_start = nullptr;
    // The address the page gave a frame last, in the present document.
    std::optional<std::string> m_address;
    // A new showing whose first entry has not committed yet: no entry is in reach.
    bool m_waiting = false;
    // A refused step left the list at an entry out of reach, and it has not been taken back.
    bool m_off_track = false;
    // The entry the list was last taken back to, until a step elsewhere goes on or the shell's
    // page loads again (a press re-arms the take-back without clearing it). A page the web UI
    // opens keeps it: one that opens a page and steps out of its showing from there would
    // otherwise be taken back over and over.
    WebKitBackForwardListItem* m_returned_to = nullptr;
    // The user has pressed or touched something since the list was last taken back.
    bool m_user_acted = false;
    unsigned m_return_source = 0;
    bool m_told_unreadable = false;
};

} // namespace brx::shell
