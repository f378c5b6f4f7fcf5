// A stand-in for the shell's side of the page bridge, injected into the page before any page
// script runs (as the shell injects its own bridge object). It speaks the shell's protocol:
// `window.__BRX_IPC__` with invoke / setSink / deliver, replies that reject with plain error
// texts, structured cloning of the arguments, a queue for messages that arrive before the sink.
// It records every call and answers from a table; tests drive it through `window.__fakeShell`.
//
// The function below is serialised into the page, so it must not refer to anything outside itself.

export function installFakeShell(config) {
  const calls = [];
  const answers = Object.assign({}, config.answers || {});
  const pending = [];
  const queue = [];
  let sink = null;
  let nextListenerId = 100;
  const listeners = new Map();
  const win = Object.assign(
    { width: 1440, height: 900, scaleFactor: 1, maximized: false, resizable: true, minSize: null, centered: 0 },
    config.window || {},
  );
  const update = config.update === undefined ? null : config.update;

  function deliver(message) {
    if (sink) sink(message);
    else if (queue.length < 256) queue.push(message);
  }

  function fireEvent(event, payload) {
    deliver({ kind: "event", event, payload: payload === undefined ? null : payload });
  }

  function resized() {
    fireEvent("window://resized", {
      width: Math.round(win.width * win.scaleFactor),
      height: Math.round(win.height * win.scaleFactor),
    });
  }

  // Built-in commands whose answers depend on state kept here (listeners, the window, the updater).
  const builtIns = {
    "plugin:event|listen": (args) => {
      if (typeof args.event !== "string") return { error: "invalid args `event` for command `listen`" };
      const id = nextListenerId++;
      listeners.set(id, args.event);
      return { value: id };
    },
    "plugin:event|unlisten": (args) => {
      listeners.delete(args.eventId);
      return { value: null };
    },
    "plugin:event|emit": (args) => {
      // The shell broadcasts an emitted event to every listener, the page's own included.
      fireEvent(args.event, args.payload);
      return { value: null };
    },
    "plugin:window|inner_size": () => ({
      value: { width: Math.round(win.width * win.scaleFactor), height: Math.round(win.height * win.scaleFactor) },
    }),
    "plugin:window|scale_factor": () => ({ value: win.scaleFactor }),
    "plugin:window|is_maximized": () => ({ value: win.maximized }),
    "plugin:window|is_resizable": () => ({ value: win.resizable }),
    "plugin:window|set_resizable": (args) => {
      win.resizable = args.value;
      return { value: null };
    },
    "plugin:window|set_min_size": (args) => {
      win.minSize = args.value;
      return { value: null };
    },
    "plugin:window|set_size": (args) => {
      win.width = args.value.width;
      win.height = args.value.height;
      resized();
      return { value: null };
    },
    "plugin:window|center": () => {
      win.centered += 1;
      return { value: null };
    },
    "plugin:window|maximize": () => {
      win.maximized = true;
      resized();
      return { value: null };
    },
    "plugin:updater|check": () => ({ value: update }),
    "plugin:updater|download_and_install": (args) => {
      const channel = args.onEvent && args.onEvent.__brxChannel;
      const chunks = (config.download && config.download.chunks) || [];
      if (typeof channel === "number") {
        const total = chunks.reduce((sum, size) => sum + size, 0);
        deliver({ kind: "channel", id: channel, payload: { event: "Started", data: { contentLength: total } } });
        for (const size of chunks) {
          deliver({ kind: "channel", id: channel, payload: { event: "Progress", data: { chunkLength: size } } });
        }
        deliver({ kind: "channel", id: channel, payload: { event: "Finished" } });
      }
      if (config.download && config.download.error) return { error: config.download.error };
      return { value: null };
    },
  };

  function answerFor(cmd, args) {
    if (Object.prototype.hasOwnProperty.call(answers, cmd)) return answers[cmd];
    if (builtIns[cmd]) return builtIns[cmd](args);
    return { error: `command ${cmd} not found` };
  }

  const bridge = Object.freeze({
    invoke(cmd, args) {
      let cloned;
      try {
        // WebKit's message handler clones the message the same way; functions cannot cross.
        cloned = structuredClone(args === undefined ? {} : args);
      } catch (error) {
        return Promise.reject(error);
      }
      calls.push({ cmd, args: cloned });
      const answer = answerFor(cmd, cloned);
      if (answer && answer.deferred) {
        return new Promise((resolve, reject) => pending.push({ cmd, resolve, reject }));
      }
      if (answer && Object.prototype.hasOwnProperty.call(answer, "error")) return Promise.reject(answer.error);
      return Promise.resolve(answer ? answer.value : null);
    },
    setSink(fn) {
      sink = fn;
      for (const message of queue.splice(0)) fn(message);
    },
    deliver,
  });
  Object.defineProperty(window, "__BRX_IPC__", { value: bridge, writable: false, configurable: false });

  window.__fakeShell = {
    calls,
    window: win,
    listeners,
    commands: () => calls.map((call) => call.cmd),
    setAnswer(cmd, answer) {
      answers[cmd] = answer;
    },
    // Like the shell, whose health reports come from the wait of one start_services call and carry
    // that call's run id: a health report fired without a "run_id" key gets the id of the newest
    // start_services call. A test that fires a report of another start names its run itself.
    fire(event, payload) {
      if (event === "brivanta://health-update" && payload && typeof payload === "object" && !("run_id" in payload)) {
        const start = calls.findLast((call) => call.cmd === "start_services");
        if (start && start.args && typeof start.args.runId === "string") payload = { ...payload, run_id: start.args.runId };
      }
      fireEvent(event, payload);
    },
    // The run id of the newest start_services call (with `nth`, of the nth call, from 0).
    runIdOfStart(nth) {
      const starts = calls.filter((call) => call.cmd === "start_services");
      const start = nth === undefined ? starts[starts.length - 1] : starts[nth];
      return start && start.args ? start.args.runId : undefined;
    },
    sendChannel(id, payload) {
      deliver({ kind: "channel", id, payload });
    },
    // Settles the oldest deferred call of this command (with `latest`, the newest).
    settle(cmd, outcome, { latest = false } = {}) {
      const matches = (entry) => entry.cmd === cmd;
      const index = latest ? pending.findLastIndex(matches) : pending.findIndex(matches);
      if (index < 0) throw new Error(`no deferred call of ${cmd}`);
      const [entry] = pending.splice(index, 1);
      if (Object.prototype.hasOwnProperty.call(outcome, "error")) entry.reject(outcome.error);
      else entry.resolve(outcome.value);
    },
    // Deferred calls not settled yet: all of them, or those of one command.
    pendingCount: (cmd) => pending.filter((entry) => cmd === undefined || entry.cmd === cmd).length,
  };
}
