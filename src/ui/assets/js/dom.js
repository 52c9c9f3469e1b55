// Building the page. Outside text (task names, output, repository names) only
// ever becomes text nodes or attribute values: nothing here parses HTML.

// el("a", {href: "#/tasks", class: "x", on: {click: fn}}, "text", child, ...)
// Attributes whose value is null, undefined or false are left out; true sets
// an empty attribute. Children are nodes or strings (strings become text);
// null, undefined and false children are skipped, arrays are flattened.
export function el(tag, attrs = {}, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attrs || {})) {
        if (name === "on") {
            for (const [type, handler] of Object.entries(value)) {
                node.addEventListener(type, handler);
            }
        } else if (value === true) {
            node.setAttribute(name, "");
        } else if (value !== null && value !== undefined && value !== false) {
            node.setAttribute(name, String(value));
        }
    }
    append(node, children);
    return node;
}

function append(node, children) {
    for (const child of children) {
        if (child === null || child === undefined || child === false) {
            continue;
        }
        if (Array.isArray(child)) {
            append(node, child);
        } else if (child instanceof Node) {
            node.appendChild(child);
        } else {
            node.appendChild(document.createTextNode(String(child)));
        }
    }
}

// Replaces the node's children with `children`.
export function replace(node, ...children) {
    node.replaceChildren();
    append(node, children);
    return node;
}

// An error box with role=alert, for failures of a page's requests.
export function errorBox(error) {
    return el("p", { class: "error", role: "alert" }, error && error.message ? error.message : String(error));
}

// Asks a yes/no question in a modal <dialog>; resolves true on confirm. The
// harmless answer has the focus, so Enter or Escape never destroys anything.
export function confirmDialog(question, confirmLabel = "Confirm") {
    return new Promise((resolve) => {
        const dialog = el("dialog", { class: "confirm", "aria-label": question });
        const done = (answer) => {
            dialog.close();
            dialog.remove();
            resolve(answer);
        };
        dialog.append(
            el("p", {}, question),
            el("div", { class: "actions" },
                el("button", { type: "button", class: "danger", on: { click: () => done(true) } }, confirmLabel),
                el("button", { type: "button", autofocus: true, on: { click: () => done(false) } }, "Go back")),
        );
        dialog.addEventListener("cancel", (event) => {
            event.preventDefault();
            done(false);
        });
        document.body.append(dialog);
        dialog.showModal();
    });
}

// "2026-12-15T02:04:21Z" -> local "2026-12-15 03:04:21"; anything else as is.
export function formatTime(text) {
    const date = new Date(text);
    if (!text || Number.isNaN(date.getTime())) {
        return text || "";
    }
    const pad = (n) => String(n).padStart(2, "0");
    return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
        `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

// A task or step status as text, with a class per status for its colour
// (the word itself always carries the meaning).
export function statusBadge(status) {
    const word = status || "unknown";
    return el("span", { class: `status status-${word.replace(/[^a-z]/g, "")}` }, word);
}

// The first 8 characters of an ID, as the command-line client shows them.
export function shortId(id) {
    return String(id || "").slice(0, 8);
}

// A table of records under a caption, in a labelled region that scrolls
// sideways on a narrow screen and can be scrolled with the keyboard.
export function dataTable(caption, headers, rows, label = caption) {
    return el("div", { class: "table-wrap", tabindex: "0", role: "region", "aria-label": label },
        el("table", { class: "data" },
            el("caption", {}, caption),
            el("thead", {}, el("tr", {}, headers.map((h) => el("th", { scope: "col" }, h)))),
            el("tbody", {}, rows)));
}

// A table inside a wrapper that scrolls sideways on a narrow screen.
export function tableWrap(table) {
    return el("div", { class: "table-wrap" }, table);
}
