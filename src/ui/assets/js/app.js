// The console's shell: hash routes to page modules, the API-key dialog.
//
// A page module exports `render(main, params, signal)`: it fills `main` (an
// element it owns until the next navigation) and stops its work (fetches,
// streams, timers) when `signal` aborts, which happens on every navigation.
// Routes: #/tasks, #/tasks/<id>, #/deploy, #/templates, #/repos.

import { apiKey, setApiKey } from "./api.js";
import { errorBox, replace } from "./dom.js";

const routes = [
    { pattern: /^\/tasks\/([^/]+)$/, module: () => import("./task.js"), params: (m) => ({ id: decodeURIComponent(m[1]) }) },
    { pattern: /^\/tasks$/, module: () => import("./tasks.js") },
    { pattern: /^\/deploy$/, module: () => import("./deploy.js") },
    { pattern: /^\/templates$/, module: () => import("./templates.js") },
    { pattern: /^\/repos$/, module: () => import("./repos.js") },
];

let current = null; // the AbortController of the page on screen

async function navigate() {
    const path = (location.hash || "#/tasks").slice(1).split("?")[0];
    const query = new URLSearchParams((location.hash.split("?")[1]) || "");
    const route = routes.find((r) => r.pattern.test(path));
    if (!route) {
        location.replace("#/tasks");
        return;
    }
    if (current) {
        current.abort();
    }
    current = new AbortController();
    const signal = current.signal;
    const main = document.getElementById("main");
    for (const link of document.querySelectorAll("nav a")) {
        const here = path === link.getAttribute("href").slice(1) || path.startsWith(link.getAttribute("href").slice(1) + "/");
        if (here) {
            link.setAttribute("aria-current", "page");
        } else {
            link.removeAttribute("aria-current");
        }
    }
    try {
        const page = await route.module();
        if (signal.aborted) {
            return;
        }
        replace(main);
        const params = route.params ? route.params(path.match(route.pattern)) : {};
        params.query = query;
        await page.render(main, params, signal);
    } catch (error) {
        if (!signal.aborted && error.name !== "AbortError") {
            replace(main, errorBox(error));
        }
    }
}

// Opens the key dialog with the server's hint. While it is open, further
// refusals (a page still polling) only update the hint, so that what the
// user is typing stays.
function askKey(hint) {
    const dialog = document.getElementById("key-dialog");
    document.getElementById("key-hint").textContent = hint || "";
    if (dialog.open) {
        return;
    }
    const input = document.getElementById("key-input");
    input.value = "";
    dialog.showModal();
    input.focus();
}

function setup() {
    const dialog = document.getElementById("key-dialog");
    // A new key reloads the page: every page starts over with it, and a
    // wrong one brings the dialog back with the server's hint.
    document.getElementById("key-form").addEventListener("submit", () => {
        setApiKey(document.getElementById("key-input").value);
        location.reload();
    });
    document.getElementById("key-cancel").addEventListener("click", () => dialog.close());
    document.getElementById("key-forget").addEventListener("click", () => {
        setApiKey("");
        location.reload();
    });
    document.getElementById("key-button").addEventListener("click", () => askKey(apiKey() ? "A key is set for this tab." : ""));
    window.addEventListener("dorvane:auth", (event) => askKey(event.detail));
    window.addEventListener("hashchange", navigate);
    navigate();
}

setup();
