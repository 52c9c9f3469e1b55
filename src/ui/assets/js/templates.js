// #/templates: the repositories' catalogue (GET /templates/search), pulling
// a plugin from it (POST /template/pull, as `dorvane template pull`), the
// installed templates (GET /templates/installed) and refreshing the
// catalogue from the repositories (POST /template/update).
//
// #/templates?q=<keyword> opens the page with that search.

import { api } from "./api.js";
import { dataTable, el, errorBox, replace } from "./dom.js";

// "<name>-<version>", the reference pull and deploy take; the name alone for
// an item without a version.
export function reference(item) {
    return item.pluginversion ? `${item.name}-${item.pluginversion}` : item.name;
}

function nameCell(item) {
    return el("td", {},
        el("span", { class: "item-name" }, item.displayName || item.name),
        " ",
        el("span", { class: "item-ref" }, `(${reference(item)})`));
}

// The outcome of POST /template/update as text lines: the counts, then one
// line per source (done, or failed with the reason), then the warnings.
function updateReport(result) {
    const lines = [`Catalogue updated: ${result.added || 0} added, ${result.updated || 0} updated, ` +
        `${result.skipped || 0} skipped, ${result.failed || 0} failed.`];
    for (const source of result.sources || []) {
        const where = `${source.id} (${source.url})`;
        lines.push(source.ok ? `Done: ${where}` : `Failed: ${where}: ${source.error || "unknown error"}`);
    }
    if (!(result.sources || []).length) {
        for (const warning of result.warnings || []) {
            lines.push(`Failed: ${warning}`);
        }
    }
    for (const detail of result.details || []) {
        if (detail.error) {
            lines.push(`${detail.kind} ${detail.name}: ${detail.error}`);
        }
    }
    return lines;
}

// An "Update catalogue" button with its result area; `after` runs once the
// update succeeded (to reload what the page shows). Used by the repositories
// page too.
export function catalogueUpdater(signal, after) {
    const result = el("div", { class: "update-result", role: "status", "aria-live": "polite" });
    const button = el("button", { type: "button", class: "update-catalogue" }, "Update catalogue");
    button.addEventListener("click", async () => {
        button.disabled = true;
        replace(result, el("p", {}, "Updating the catalogue from the enabled repositories…"));
        try {
            const answer = await api("POST", "/template/update", { signal });
            replace(result, el("ul", { class: "report" }, updateReport(answer || {}).map((line) => el("li", {}, line))));
            if (after) {
                await after();
            }
        } catch (error) {
            if (!signal.aborted) {
                replace(result, errorBox(error));
            }
        } finally {
            button.disabled = false;
        }
    });
    return el("div", { class: "catalogue-update" }, button, result);
}

let sequence = 0;

export async function render(main, params, signal) {
    const uid = `templates${++sequence}`;
    const queryInput = el("input", { type: "search", id: "template-query", name: "q", autocomplete: "off" });
    queryInput.value = (params.query && params.query.get("q")) || "";
    const searchForm = el("form", { role: "search", class: "search-form", "aria-label": "Templates" },
        el("label", { for: queryInput.id }, "Search the catalogue"),
        queryInput,
        el("button", { type: "submit" }, "Search"));
    const searchStatus = el("div", { class: "page-status", role: "status", "aria-live": "polite" });
    const results = el("div", { class: "search-results" });
    const pullStatus = el("div", { class: "pull-status", role: "status", "aria-live": "polite" });
    const installedBox = el("div", { class: "installed" });

    replace(main, el("section", { class: "page page-templates", "aria-labelledby": `${uid}-title` },
        el("h1", { id: `${uid}-title` }, "Templates"),
        el("section", { "aria-labelledby": `${uid}-catalogue` },
            el("h2", { id: `${uid}-catalogue` }, "Catalogue"),
            searchForm,
            catalogueUpdater(signal, () => Promise.all([search(), loadInstalled()])),
            searchStatus, pullStatus, results),
        el("section", { "aria-labelledby": `${uid}-installed` },
            el("h2", { id: `${uid}-installed` }, "Installed"),
            installedBox)));

    let installed = [];
    let found = [];
    let searchRun = 0;

    const isInstalled = (item) => installed.some((i) => i.kind === item.kind &&
        ((item.checksum && i.checksum === item.checksum) ||
         (i.name === item.name && (i.pluginversion || "") === (item.pluginversion || ""))));

    async function loadInstalled() {
        try {
            installed = (await api("GET", "/templates/installed", { signal })) || [];
        } catch (error) {
            if (!signal.aborted) {
                replace(installedBox, errorBox(error));
            }
            return;
        }
        if (signal.aborted) {
            return;
        }
        replace(installedBox, installed.length
            ? dataTable("Installed templates", ["Name", "Version", "Kind", "Description", "Repository"],
                installed.map((item) => el("tr", {},
                    nameCell(item),
                    el("td", {}, item.pluginversion || ""),
                    el("td", {}, item.kind || ""),
                    el("td", { class: "description" }, item.description || ""),
                    el("td", {}, item.repo || ""))))
            : el("p", {}, "No installed templates."));
        showResults();
    }

    function showResults() {
        if (!found.length) {
            replace(results);
            return;
        }
        replace(results, dataTable("Catalogue entries",
            ["Name", "Version", "Kind", "Description", "Repository", "Installed", "Action"],
            found.map((item) => {
                const here = isInstalled(item);
                let action;
                if (item.kind === "scenario") {
                    action = el("span", { class: "hint" }, "installed when deployed");
                } else {
                    action = el("button", {
                        type: "button", class: "pull",
                        "aria-label": `Pull ${reference(item)}`,
                        on: { click: (event) => pull(item, event.currentTarget) },
                    }, here ? "Pull again" : "Pull");
                }
                return el("tr", {},
                    nameCell(item),
                    el("td", {}, item.pluginversion || ""),
                    el("td", {}, item.kind || ""),
                    el("td", { class: "description" }, item.description || ""),
                    el("td", {}, item.repo || ""),
                    el("td", { class: here ? "installed-yes" : "installed-no" }, here ? "installed" : "not installed"),
                    el("td", {}, action));
            })));
    }

    async function search() {
        const run = ++searchRun;
        const keyword = queryInput.value.trim();
        replace(searchStatus, keyword ? `Searching for “${keyword}”…` : "Loading the catalogue…");
        let items;
        try {
            items = (await api("GET", "/templates/search", { query: { q: keyword }, signal })) || [];
        } catch (error) {
            if (!signal.aborted && run === searchRun) {
                found = [];
                showResults();
                replace(searchStatus, errorBox(error));
            }
            return;
        }
        if (signal.aborted || run !== searchRun) {
            return;
        }
        found = items;
        const count = `${items.length} ${items.length === 1 ? "template" : "templates"}`;
        replace(searchStatus, items.length
            ? (keyword ? `${count} found for “${keyword}”.` : `${count} in the catalogue.`)
            : (keyword ? `No templates found for “${keyword}”.`
                : "The catalogue is empty: add a repository and update the catalogue."));
        showResults();
    }

    async function pull(item, button) {
        const ref = reference(item);
        button.disabled = true;
        replace(pullStatus, el("p", {}, `Pulling ${ref}…`));
        try {
            const answer = await api("POST", "/template/pull", { body: { identifier: ref, force: isInstalled(item) }, signal });
            if (signal.aborted) {
                return;
            }
            replace(pullStatus, el("p", {}, `Pulled ${ref}: SHA-256 ${(answer && answer.sha256) || "?"}. `,
                el("a", { href: `#/deploy?plugin=${encodeURIComponent(ref)}` }, `Deploy ${ref}`)));
            await loadInstalled();
        } catch (error) {
            if (!signal.aborted) {
                replace(pullStatus, el("p", {}, `Pull of ${ref} failed:`), errorBox(error));
            }
        } finally {
            button.disabled = false;
        }
    }

    searchForm.addEventListener("submit", (event) => {
        event.preventDefault();
        search();
    });

    await Promise.all([loadInstalled(), search()]);
}
