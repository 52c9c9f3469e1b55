// #/repos: the server's repository sources (GET /repos), adding one
// (POST /repos), switching one on or off (PUT /repos/:id with only Enabled,
// as `dorvane repo enable|disable` does: empty name and URL keep the stored
// ones), removing one (DELETE /repos/:id, after a confirmation) and
// refreshing the catalogue from them.

import { api } from "./api.js";
import { confirmDialog, dataTable, el, errorBox, replace } from "./dom.js";
import { catalogueUpdater } from "./templates.js";

// The IDs the server takes in a path: letters, digits, "-", "." and "_", no "..".
const SAFE_ID = /^[A-Za-z0-9._-]+$/;

let sequence = 0;

export async function render(main, params, signal) {
    const uid = `repos${++sequence}`;
    const listBox = el("div", { class: "repo-list" });
    const status = el("div", { class: "page-status", role: "status", "aria-live": "polite" });
    const problems = el("div", { class: "form-problems" });

    const field = (id, label, input, hint) => el("div", { class: input.type === "checkbox" ? "field check" : "field" },
        input.type === "checkbox" ? [input, el("label", { for: id }, label)] : [el("label", { for: id }, label), input],
        hint ? el("p", { class: "hint", id: `${id}-hint` }, hint) : null);
    const idInput = el("input", { type: "text", id: "repo-id", name: "ID", autocomplete: "off", "aria-required": "true", "aria-describedby": "repo-id-hint" });
    const nameInput = el("input", { type: "text", id: "repo-name", name: "Name", autocomplete: "off", "aria-describedby": "repo-name-hint" });
    const urlInput = el("input", { type: "url", id: "repo-url", name: "BaseURL", autocomplete: "off", "aria-required": "true", "aria-describedby": "repo-url-hint" });
    const enabledInput = el("input", { type: "checkbox", id: "repo-enabled", name: "Enabled", checked: true });
    const gpgCheckInput = el("input", { type: "checkbox", id: "repo-gpgcheck", name: "GPGCheck", "aria-describedby": "repo-gpgcheck-hint" });
    const gpgKeyInput = el("input", { type: "text", id: "repo-gpgkey", name: "GPGKey", autocomplete: "off", "aria-describedby": "repo-gpgkey-hint" });
    const addButton = el("button", { type: "submit", id: "repo-add" }, "Add repository");
    const form = el("form", { class: "repo-form", novalidate: true, "aria-labelledby": `${uid}-add` },
        el("h2", { id: `${uid}-add` }, "Add a repository"),
        field(idInput.id, "ID (required)", idInput, "Letters, digits, -, . and _; names the source in repo.conf."),
        field(nameInput.id, "Name (optional)", nameInput, "Display name; empty: the ID."),
        field(urlInput.id, "Base URL (required)", urlInput, "For example https://templates.example.org/dorvane"),
        field(enabledInput.id, "Enabled", enabledInput),
        field(gpgCheckInput.id, "Require signed metadata (GPG check)", gpgCheckInput,
            "The catalogue of this source is then accepted only with a valid signature by one of the keys below."),
        field(gpgKeyInput.id, "GPG keys (optional)", gpgKeyInput,
            "Armored public keys on the server: absolute paths or file:// URLs, separated by spaces."),
        problems,
        el("div", { class: "actions" }, addButton));

    replace(main, el("section", { class: "page page-repos", "aria-labelledby": `${uid}-title` },
        el("h1", { id: `${uid}-title` }, "Repositories"),
        status,
        listBox,
        catalogueUpdater(signal, null),
        form));

    function showError(error, where = status) {
        if (!signal.aborted) {
            replace(where, errorBox(error));
        }
    }

    async function load() {
        let sources;
        try {
            sources = (await api("GET", "/repos", { signal })) || [];
        } catch (error) {
            showError(error, listBox);
            return;
        }
        if (signal.aborted) {
            return;
        }
        if (!sources.length) {
            replace(listBox, el("p", {}, "No repositories are configured."));
            return;
        }
        const rows = sources.map((source) => {
            const name = source.Name || source.ID;
            const toggle = el("button", {
                type: "button", class: "repo-toggle",
                "aria-label": `${source.Enabled ? "Disable" : "Enable"} repository ${source.ID}`,
                on: { click: () => setEnabled(source, !source.Enabled) },
            }, source.Enabled ? "Disable" : "Enable");
            const remove = el("button", {
                type: "button", class: "repo-remove danger",
                "aria-label": `Remove repository ${source.ID}`,
                on: { click: () => removeSource(source) },
            }, "Remove");
            return el("tr", { "data-repo": source.ID },
                el("td", {}, source.ID),
                el("td", { class: "repo-name" }, name),
                el("td", { class: "url" }, source.BaseURL || ""),
                el("td", {}, source.Enabled ? "enabled" : "disabled"),
                el("td", {}, source.GPGCheck ? "signed" : "not checked"),
                el("td", { class: "row-actions" }, toggle, " ", remove));
        });
        replace(listBox, dataTable("Repository sources",
            ["ID", "Name", "URL", "Enabled", "Signatures", "Actions"], rows, "Repositories"));
    }

    async function setEnabled(source, enabled) {
        replace(status, `${enabled ? "Enabling" : "Disabling"} ${source.ID}…`);
        try {
            await api("PUT", `/repos/${encodeURIComponent(source.ID)}`, { body: { Name: "", BaseURL: "", Enabled: enabled }, signal });
        } catch (error) {
            showError(error);
            return;
        }
        replace(status, `Repository ${source.ID} ${enabled ? "enabled" : "disabled"}. Update the catalogue to see the change in search.`);
        await load();
        focusRow(source.ID, ".repo-toggle");
    }

    async function removeSource(source) {
        if (!(await confirmDialog(`Remove the repository ${source.ID} (${source.Name || source.ID})?`, "Remove"))) {
            return;
        }
        replace(status, `Removing ${source.ID}…`);
        try {
            await api("DELETE", `/repos/${encodeURIComponent(source.ID)}`, { signal });
        } catch (error) {
            showError(error);
            return;
        }
        replace(status, `Repository ${source.ID} removed.`);
        await load();
    }

    // Keeps the keyboard where it was after the table is drawn again.
    function focusRow(id, selector) {
        for (const row of listBox.querySelectorAll("tr[data-repo]")) {
            if (row.getAttribute("data-repo") === id) {
                row.querySelector(selector).focus();
            }
        }
    }

    form.addEventListener("submit", async (event) => {
        event.preventDefault();
        const id = idInput.value.trim();
        const url = urlInput.value.trim();
        const errors = [];
        if (!id) {
            errors.push("ID is required.");
        } else if (!SAFE_ID.test(id) || id.includes("..")) {
            errors.push("ID may contain only letters, digits, -, . and _.");
        }
        if (!url) {
            errors.push("Base URL is required.");
        }
        if (errors.length) {
            replace(problems, el("div", { class: "error", role: "alert" }, el("ul", {}, errors.map((e) => el("li", {}, e)))));
            (id && !errors[0].startsWith("ID") ? urlInput : idInput).focus();
            return;
        }
        const body = { ID: id, Name: nameInput.value.trim() || id, BaseURL: url, Enabled: enabledInput.checked };
        if (gpgCheckInput.checked) {
            body.GPGCheck = true;
        }
        if (gpgKeyInput.value.trim()) {
            // An absolute path is a file on the server, as `repo add --gpg-key` sends it.
            body.GPGKey = gpgKeyInput.value.trim().split(/\s+/)
                .map((key) => (key.startsWith("/") ? `file://${key}` : key)).join(" ");
        }
        addButton.disabled = true;
        replace(problems);
        try {
            await api("POST", "/repos", { body, signal });
        } catch (error) {
            if (!signal.aborted) {
                replace(problems, errorBox(error));
            }
            return;
        } finally {
            addButton.disabled = false;
        }
        form.reset();
        replace(status, `Repository ${id} added. Update the catalogue to fetch its templates.`);
        await load();
    });

    await load();
}
