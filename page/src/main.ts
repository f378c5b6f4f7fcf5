// Entry of the page's one script. The style sheets are bundled into the page's one style sheet.

import "./styles/base.css";
import "./styles/startup.css";
import "./styles/diagnostics.css";
import "./styles/panels.css";
import "./styles/components.css";
import "./styles/diagnostics_cards.css";

// The page wiring registers every feature's hooks when it loads, before the page starts.
import { initPage } from "./app/init";

// A module script runs before "DOMContentLoaded"; the check keeps it correct if it is ever loaded late.
if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", initPage, { once: true });
} else {
  initPage();
}
