// #/tasks/<id>: one task, its steps, what each host did and the playbook
// output as it is written. The output comes from the task's event stream,
// read with fetch (so that the key header goes along) and parsed here; a
// broken connection resumes from the last event's id, and a server without
// the stream route is polled instead.

import { ApiError, api, apiFetch, unwrap, wait } from "./api.js";
import { confirmDialog, el, errorBox, formatTime, replace, shortId, statusBadge, tableWrap } from "./dom.js";
import { taskName } from "./tasks.js";

const TERMINAL = ["completed", "failed", "cancelled"];
const POLL_MS = 2000;
const RETRY_MS = 1000;
const MAX_SHOWN = 1024 * 1024; // characters of output kept in the page
const BLOCK_CHARS = 16 * 1024; // the most characters of output in one block

// Server-Sent Events from text pieces: `feed(text)` calls `onEvent({event,
// id, data})` for each event the text completes. Lines end at LF (a CR
// before it is dropped), ":" starts a comment, a blank line ends an event,
// and an event without data lines is passed over.
export function eventParser(onEvent) {
    let rest = "";
    let name = "";
    let id = "";
    let data = [];
    let hasData = false;
    return (text) => {
        rest += text;
        let start = 0;
        for (let end = rest.indexOf("\n"); end >= 0; end = rest.indexOf("\n", start)) {
            let line = rest.slice(start, end);
            start = end + 1;
            if (line.endsWith("\r")) {
                line = line.slice(0, -1);
            }
            if (line === "") {
                if (hasData) {
                    onEvent({ event: name || "message", id, data: data.join("\n") });
                }
                name = "";
                id = "";
                data = [];
                hasData = false;
                continue;
            }
            if (line.startsWith(":")) {
                continue;
            }
            const colon = line.indexOf(":");
            const field = colon < 0 ? line : line.slice(0, colon);
            let value = colon < 0 ? "" : line.slice(colon + 1);
            if (value.startsWith(" ")) {
                value = value.slice(1);
            }
            if (field === "event") {
                name = value;
            } else if (field === "id") {
                id = value;
            } else if (field === "data") {
                data.push(value);
                hasData = true;
            }
        }
        rest = rest.slice(start);
    };
}

// One log entry as a line (and its output field, the playbook's text, below).
function logText(entry) {
    const fields = { ...(entry.fields || {}) };
    const output = typeof fields.output === "string" ? fields.output : "";
    delete fields.output;
    const extra = Object.entries(fields).map(([k, v]) => ` ${k}=${typeof v === "string" ? v : JSON.stringify(v)}`).join("");
    let text = `[${entry.level || ""}] ${formatTime(entry.timestamp)} ${entry.message || ""}${extra}\n`;
    if (output) {
        text += output.endsWith("\n") ? output : output + "\n";
    }
    return text;
}

const HOST_COLUMNS = [["ok", "OK"], ["changed", "Changed"], ["failed", "Failed"], ["unreachable", "Unreachable"], ["skipped", "Skipped"]];

export async function render(main, params, signal) {
    const id = params.id;
    const path = `/tasks/${encodeURIComponent(id)}`;
    let task = await api("GET", path, { signal });
    let display = null; // the names shown for the task, asked for once

    const title = el("h1", {}, "Task ", el("span", { class: "mono" }, shortId(task.id)));
    const problem = el("div", { id: "task-problem" });
    const fields = el("dl", { class: "fields", id: "task-fields" });
    const steps = el("tbody", { id: "steps-body" });
    const hosts = el("tbody", { id: "hosts-body" });
    const hostHead = el("tr");
    const hostTable = el("table", { id: "hosts-table" }, el("caption", { class: "visually-hidden" }, "Results per host"), el("thead", {}, hostHead), hosts);
    const noHosts = el("p", { class: "muted", id: "hosts-empty" }, "No host results yet.");
    const log = el("pre", { class: "log", id: "task-output", role: "log", "aria-live": "polite", "aria-label": "Playbook output", tabindex: "0" });
    const logState = el("p", { class: "muted", id: "output-state" }, "Connecting to the output…");
    const trimmed = el("p", { class: "muted", id: "output-trimmed", hidden: true },
        `Only the last ${MAX_SHOWN / 1024 / 1024} MiB of the output are shown; \`dorvane logs -f\` prints all of it.`);
    // Announces status changes to screen readers (the fields are rebuilt).
    const announce = el("p", { class: "visually-hidden", role: "status" });
    const cancel = el("button", { type: "button", id: "task-cancel", class: "danger" }, "Cancel run");
    const remove = el("button", { type: "button", id: "task-delete", class: "danger" }, "Delete task");

    replace(main,
        el("p", { class: "crumbs" }, el("a", { href: "#/tasks" }, "Tasks")),
        title,
        el("div", { class: "actions" }, cancel, remove),
        problem,
        announce,
        fields,
        el("h2", {}, "Steps"),
        tableWrap(el("table", { id: "steps-table" },
            el("caption", { class: "visually-hidden" }, "Steps"),
            el("thead", {}, el("tr", {}, ["#", "Plugin", "Version", "Action", "Status", "Started", "Ended", "Error"].map((h) => el("th", { scope: "col", class: h === "#" ? "num" : null }, h)))),
            steps)),
        el("h2", {}, "Hosts"),
        noHosts,
        tableWrap(hostTable),
        el("h2", {}, "Output"),
        logState,
        trimmed,
        log);

    const show = () => {
        const { name, version } = taskName({ ...task, display });
        const entries = [
            ["ID", el("span", { class: "mono" }, task.id)],
            ["Status", el("span", { id: "task-status" }, statusBadge(task.status))],
            ["Name", name],
            ["Version", version],
            ["Created", formatTime(task.created_at)],
        ];
        if (task.scenario_id) {
            entries.push(["Scenario", task.scenario_id]);
        }
        if (task.queue_position) {
            entries.push(["Queue position", String(task.queue_position)]);
        }
        replace(fields, entries.map(([k, v]) => el("div", {}, el("dt", {}, k), el("dd", {}, v))));
        const runs = task.plugin_executions || [];
        replace(steps, runs.map((step, i) => el("tr", {},
            el("td", { class: "num" }, String(i + 1)),
            el("td", {}, step.name || ""),
            el("td", {}, step.plugin_version || ""),
            el("td", {}, step.action || ""),
            el("td", {}, statusBadge(step.status)),
            el("td", {}, formatTime(step.start_time)),
            el("td", {}, formatTime(step.end_time)),
            el("td", { class: "error-text" }, step.error || ""))));
        // One row per host and step; the step column only when there are several.
        const many = runs.length > 1;
        replace(hostHead,
            many && el("th", { scope: "col", class: "num" }, "Step"),
            el("th", { scope: "col" }, "Host"),
            HOST_COLUMNS.map(([, label]) => el("th", { scope: "col", class: "num" }, label)));
        const rows = [];
        runs.forEach((step, i) => {
            for (const [host, counts] of Object.entries(step.hosts || {})) {
                rows.push(el("tr", {},
                    many && el("td", { class: "num" }, String(i + 1)),
                    el("th", { scope: "row" }, host),
                    HOST_COLUMNS.map(([key]) => el("td", { class: "num" }, String(counts[key] ?? 0)))));
            }
        });
        replace(hosts, rows);
        hostTable.hidden = rows.length === 0;
        noHosts.hidden = rows.length > 0;
        cancel.hidden = TERMINAL.includes(task.status);
        const said = `Task status: ${task.status}`;
        if (announce.textContent !== said) {
            announce.textContent = said;
        }
    };
    show();
    api("GET", `${path}/display`, { signal }).then((record) => {
        display = record;
        show();
    }, () => {}); // a task without a display record keeps its step's name

    const fail = (error) => {
        if (!signal.aborted && error.name !== "AbortError") {
            replace(problem, errorBox(error));
        }
    };
    cancel.addEventListener("click", async () => {
        if (!(await confirmDialog(`Cancel the run of task ${shortId(task.id)}?`, "Cancel run"))) {
            return;
        }
        cancel.disabled = true;
        try {
            await api("POST", `${path}/cancel`, { signal });
            replace(problem);
        } catch (error) {
            fail(error);
        } finally {
            cancel.disabled = false;
        }
    });
    remove.addEventListener("click", async () => {
        if (!(await confirmDialog(`Delete task ${shortId(task.id)} and its logs?`, "Delete task"))) {
            return;
        }
        try {
            await api("DELETE", path, { signal });
            location.hash = "#/tasks";
        } catch (error) {
            fail(error);
        }
    });

    // The output pane: text only, kept scrolled to the end unless the reader
    // has scrolled up. Pieces are added in batches every 50 ms, each batch's
    // complete lines as a block of their own (the browser lays out only the
    // new block, not the whole output again), the unfinished last line in a
    // tail block that grows. Only the last MAX_SHOWN characters stay in the
    // page, so that a run printing hundreds of megabytes does not stall it.
    let shown = 0; // characters in the blocks before the tail
    let pending = [];
    let timer = 0;
    let tail = null;
    const block = (text, attrs = {}) => el("span", { class: "chunk", ...attrs }, text);
    const trim = () => {
        while (shown > MAX_SHOWN && log.firstChild !== tail) {
            const first = log.firstChild;
            const length = first.textContent.length;
            if (shown - length < MAX_SHOWN) {
                first.firstChild.deleteData(0, shown - MAX_SHOWN); // keep the end of a long block
                shown = MAX_SHOWN;
            } else {
                first.remove();
                shown -= length;
            }
        }
        trimmed.hidden = false;
    };
    const flush = () => {
        clearTimeout(timer);
        timer = 0;
        if (!pending.length) {
            return;
        }
        const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
        if (!tail) {
            tail = log.appendChild(block(""));
        }
        let text = tail.textContent;
        const blocks = [];
        // Complete lines become blocks of at most BLOCK_CHARS (cut at a line
        // end where there is one): the browser lays out each new block once.
        const commit = (upTo) => {
            let from = 0;
            while (from < upTo) {
                let to = Math.min(upTo, from + BLOCK_CHARS);
                if (to < upTo) {
                    const end = text.lastIndexOf("\n", to - 1);
                    to = end >= from ? end + 1 : to;
                }
                blocks.push(block(text.slice(from, to)));
                from = to;
            }
            shown += upTo;
            text = text.slice(upTo);
        };
        // What would be trimmed at once never reaches the page.
        let total = 0;
        let first = pending.length;
        while (first > 0 && total <= MAX_SHOWN) {
            first -= 1;
            total += typeof pending[first] === "string" ? pending[first].length : 0;
        }
        if (first > 0) {
            for (const old of log.querySelectorAll(".chunk")) {
                if (old !== tail) {
                    old.remove();
                }
            }
            shown = 0;
            text = "";
            trimmed.hidden = false;
        }
        for (const part of pending.slice(first)) {
            if (typeof part === "string") {
                text += part;
            } else {
                commit(text.length); // a step's last line ends with the step
                blocks.push(part);
                shown += part.textContent.length;
            }
        }
        commit(text.lastIndexOf("\n") + 1);
        pending = [];
        if (text.length > MAX_SHOWN) {
            text = text.slice(-MAX_SHOWN); // one endless line
            trimmed.hidden = false;
        }
        tail.before(...blocks);
        tail.textContent = text;
        if (shown > MAX_SHOWN) {
            trim();
        }
        if (atEnd) {
            log.scrollTop = log.scrollHeight;
        }
    };
    const append = (part) => {
        if (part === "") {
            return;
        }
        pending.push(part);
        if (!timer) {
            timer = setTimeout(flush, 50);
        }
    };
    const clear = () => {
        clearTimeout(timer);
        timer = 0;
        pending = [];
        replace(log);
        tail = null;
        shown = 0;
        trimmed.hidden = true;
    };
    signal.addEventListener("abort", () => clearTimeout(timer));
    const showLogs = async () => {
        const data = await api("GET", `${path}/logs`, { signal });
        clear();
        append((data.logs || []).map(logText).join(""));
        flush();
        logState.textContent = (data.logs || []).length ? "Log entries of the task:" : "The task has no output.";
    };

    try {
        if (!(await follow())) {
            await poll();
        }
    } catch (error) {
        fail(error);
    }

    // Reads the stream until `end`; false when the server has no stream route.
    async function follow() {
        let lastId = "";
        let step = -1;
        let ended = false;
        for (;;) {
            let response;
            try {
                response = await apiFetch(`${path}/stream`, { signal, headers: lastId ? { "Last-Event-ID": lastId } : {} });
            } catch (error) {
                if (signal.aborted) {
                    throw error;
                }
                logState.textContent = "Connection lost; reconnecting…";
                await wait(RETRY_MS, signal);
                continue;
            }
            if (response.status === 404) {
                return false;
            }
            if (!(response.headers.get("Content-Type") || "").startsWith("text/event-stream")) {
                await unwrap(response); // the server's reason (task deleted, key refused)
                throw new ApiError(`HTTP ${response.status}: no event stream`, { status: response.status });
            }
            if (!lastId) {
                clear(); // a fresh start replays the output from the beginning
                step = -1;
            }
            logState.textContent = TERMINAL.includes(task.status) ? "Output of the run:" : "Following the output live…";
            const onEvent = (event) => {
                if (event.event === "status" || event.event === "end") {
                    task = JSON.parse(event.data);
                    show();
                    if (event.event === "end") {
                        ended = true;
                    }
                    return;
                }
                if (event.id) {
                    lastId = event.id;
                }
                if (event.event === "output") {
                    const at = Number.parseInt(event.id, 10);
                    if (at !== step && step >= 0) {
                        append(block(`── step ${at + 1} ──\n`, { class: "chunk step-mark" }));
                    }
                    step = Number.isNaN(at) ? step : at;
                    append(event.data);
                }
            };
            const parse = eventParser(onEvent);
            const reader = response.body.getReader();
            const decoder = new TextDecoder();
            try {
                while (!ended) {
                    const { done, value } = await reader.read();
                    if (done) {
                        break;
                    }
                    parse(decoder.decode(value, { stream: true }));
                }
            } catch (error) {
                if (signal.aborted) {
                    throw error;
                }
            } finally {
                reader.cancel().catch(() => {});
            }
            if (ended) {
                flush();
                if (!log.textContent) {
                    await showLogs(); // a run without live output (an older record)
                } else {
                    logState.textContent = `Output of the run (${task.status}):`;
                }
                return true;
            }
            // The connection broke before the end: go on from the last event.
            logState.textContent = "Connection lost; reconnecting…";
            await wait(RETRY_MS, signal);
        }
    }

    // Without the stream route: the record and the log entries every 2 s.
    async function poll() {
        logState.textContent = "Log entries of the task (refreshed every 2 s):";
        for (;;) {
            task = await api("GET", path, { signal });
            show();
            await showLogs();
            if (TERMINAL.includes(task.status)) {
                return;
            }
            await wait(POLL_MS, signal);
        }
    }
}
