// #/tasks: the task list, newest first, refreshed every 2 seconds while on
// screen. A refresh asks with If-None-Match, so an unchanged table costs the
// server a 304 and the page nothing. Only a page of tasks is asked for (the
// "More" button asks for the next one as well), so a server with thousands
// of tasks answers as fast as one with a hundred.

import { apiFetch, unwrap, wait } from "./api.js";
import { el, errorBox, formatTime, replace, shortId, statusBadge, tableWrap } from "./dom.js";

export const STATUSES = ["pending", "running", "completed", "failed", "cancelled"];
const PAGE = 100;
const MAX_ROWS = 10000;
const POLL_MS = 2000;

// The name and version the list shows: the display record's, else the first
// step's plugin, else the scenario.
export function taskName(task) {
    const display = task.display || {};
    const step = (task.plugin_executions || [])[0] || {};
    return {
        name: display.displayName || display.name || step.name || task.scenario_id || "",
        version: display.plugin_version || step.plugin_version || "",
    };
}

function row(task) {
    const { name, version } = taskName(task);
    const queued = task.queue_position ? String(task.queue_position) : "";
    return el("tr", {},
        el("td", {}, el("a", { href: `#/tasks/${encodeURIComponent(task.id)}`, class: "mono", title: task.id }, shortId(task.id))),
        el("td", {}, statusBadge(task.status), queued && el("span", { class: "muted" }, " (queued)")),
        el("td", {}, name),
        el("td", { "data-label": "version" }, version),
        el("td", {}, el("time", { datetime: task.created_at }, formatTime(task.created_at))),
        el("td", { class: "num", "data-label": "queue place" }, queued));
}

export async function render(main, params, signal) {
    const asked = params.query.get("status") || "";
    const status = STATUSES.includes(asked) ? asked : "";
    let limit = Math.min(Math.max(Number.parseInt(params.query.get("limit"), 10) || PAGE, 1), MAX_ROWS);
    let etag = "";

    const filter = el("select", { id: "status-filter" },
        el("option", { value: "" }, "All"),
        STATUSES.map((s) => el("option", { value: s, selected: s === status }, s)));
    filter.addEventListener("change", () => {
        location.hash = filter.value ? `#/tasks?status=${filter.value}` : "#/tasks";
    });
    const summary = el("p", { id: "tasks-summary", role: "status" });
    const body = el("tbody", { id: "tasks-body" });
    const table = el("table", { class: "tasks", id: "tasks-table", hidden: true },
        el("caption", { class: "visually-hidden" }, "Tasks, newest first"),
        el("thead", {}, el("tr", {},
            ["ID", "Status", "Name", "Version", "Created", "Queue"].map((h) => el("th", { scope: "col", class: h === "Queue" ? "num" : null }, h)))),
        body);
    const more = el("button", { type: "button", id: "tasks-more", hidden: true }, "More");
    const problem = el("div");
    replace(main,
        el("h1", {}, "Tasks"),
        el("div", { class: "toolbar" }, el("label", { for: "status-filter" }, "Status"), filter),
        problem, summary, tableWrap(table), more);

    const refresh = async () => {
        const response = await apiFetch("/tasks", {
            query: { status, limit, offset: 0, include: "display" },
            signal,
            headers: etag ? { "If-None-Match": etag } : {},
        });
        if (response.status === 304) {
            return;
        }
        const data = await unwrap(response);
        etag = response.headers.get("ETag") || "";
        const tasks = data.tasks || [];
        replace(body, tasks.map(row));
        table.hidden = tasks.length === 0;
        more.hidden = tasks.length >= data.total || limit >= MAX_ROWS;
        if (tasks.length === 0) {
            summary.textContent = status ? `No ${status} tasks.` : "No tasks yet. Start one from Deploy.";
        } else {
            summary.textContent = `${tasks.length} of ${data.total} ${status ? status + " " : ""}tasks, newest first.`;
        }
        replace(problem);
    };

    more.addEventListener("click", () => {
        limit = Math.min(limit + PAGE, MAX_ROWS);
        etag = "";
        refresh().catch((error) => signal.aborted || replace(problem, errorBox(error)));
    });

    for (;;) {
        try {
            await refresh();
        } catch (error) {
            if (signal.aborted) {
                return;
            }
            replace(problem, errorBox(error));
            if (error.auth) {
                return; // the key dialog is open; the page reloads with the new key
            }
        }
        await wait(POLL_MS, signal);
    }
}
