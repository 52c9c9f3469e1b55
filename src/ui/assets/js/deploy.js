// #/deploy: start a deployment from a form, as `dorvane deploy` does.
//
// A plugin action: the form is built from the plugin's settings contract
// (GET /plugins/:name: settings.must, settings.could with type and default,
// settings.map), the values are checked here against their types, then the
// task is created (POST /plugins/:name/execute) and started
// (POST /tasks/:id/execute). A scenario: POST /tasks with its ID, then the
// same start. Either way the page then moves to #/tasks/<id>.
//
// #/deploy?plugin=<name-version>&action=<key> and #/deploy?scenario=<id>
// open the form with that choice made.

import { api } from "./api.js";
import { el, errorBox, replace } from "./dom.js";

const INTEGER = /^[+-]?\d+$/;
const NUMBER = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

// A text value the way `--set key=value` reads it: true/false become
// booleans, whole numbers integers, anything else stays text.
function parseSetValue(text) {
    if (text === "true") {
        return true;
    }
    if (text === "false") {
        return false;
    }
    if (INTEGER.test(text) && Number.isSafeInteger(Number(text))) {
        return Number(text);
    }
    return text;
}

// How one setting is entered and checked: "string" (sent as text),
// "list" (comma-separated text, sent as a list of texts), "boolean" (a
// checkbox), "integer" / "number" (checked text sent as a number), or "auto"
// (no type known: read as `--set` reads it).
function fieldKind(type, defaultValue) {
    const t = (type || "").trim().toLowerCase();
    if (t === "string") {
        return "string";
    }
    if (t === "string[]") {
        return "list";
    }
    if (t === "bool" || t === "boolean" || typeof defaultValue === "boolean") {
        return "boolean";
    }
    if (t === "int" || t === "integer" || Number.isInteger(defaultValue)) {
        return "integer";
    }
    if (t === "number" || t === "float" || typeof defaultValue === "number") {
        return "number";
    }
    return "auto";
}

// The text a default is shown as in its input.
function defaultText(value) {
    if (value === null || value === undefined) {
        return "";
    }
    if (Array.isArray(value) && value.every((item) => typeof item === "string")) {
        return value.join(", ");
    }
    if (typeof value === "object") {
        return JSON.stringify(value);
    }
    return String(value);
}

// The fields of a plugin's settings: its must keys (required) first, then
// its could entries. `sources` names, per key, the map sources that also set it.
function settingFields(definition) {
    const settings = (definition && definition.settings) || {};
    const could = new Map((settings.could || []).map((entry) => [entry.key, entry]));
    const sources = {};
    for (const [source, target] of Object.entries(settings.map || {})) {
        (sources[target] = sources[target] || []).push(source);
    }
    const fields = [];
    for (const key of settings.must || []) {
        const entry = could.get(key);
        fields.push({ key, required: true, type: entry ? entry.type : "", default: entry ? entry.default : null, sources: sources[key] || [] });
    }
    for (const entry of settings.could || []) {
        if (!(settings.must || []).includes(entry.key)) {
            fields.push({ key: entry.key, required: false, type: entry.type, default: entry.default, sources: sources[entry.key] || [] });
        }
    }
    return fields.map((field) => ({ ...field, kind: fieldKind(field.type, field.default) }));
}

function describeKind(field) {
    switch (field.kind) {
    case "string": return "text";
    case "list": return "list, comma-separated";
    case "boolean": return "yes/no";
    case "integer": return "whole number";
    case "number": return "number";
    default: return "text; true, false and whole numbers are sent as such, as with --set";
    }
}

// Reads "key=value" lines (split at the first "="); returns {values, errors}.
function parseExtraLines(text) {
    const values = {};
    const errors = [];
    text.split("\n").forEach((raw, index) => {
        const line = raw.trim();
        if (!line) {
            return;
        }
        const eq = line.indexOf("=");
        if (eq <= 0) {
            errors.push(`Other settings, line ${index + 1}: expected key=value`);
            return;
        }
        values[line.slice(0, eq).trim()] = parseSetValue(line.slice(eq + 1).trim());
    });
    return { values, errors };
}

function steps(scenario) {
    const count = (scenario.plugins || []).length;
    return count === 1 ? "1 step" : `${count} steps`;
}

let sequence = 0; // makes element IDs unique across renders

export async function render(main, params, signal) {
    const uid = `deploy${++sequence}`;
    const status = el("p", { class: "page-status", role: "status", "aria-live": "polite" });
    const problems = el("div", { class: "form-problems" });
    replace(main, el("section", { class: "page page-deploy", "aria-labelledby": `${uid}-title` },
        el("h1", { id: `${uid}-title` }, "Deploy"), status));

    const [plugins, scenarios] = await Promise.all([
        api("GET", "/plugins", { signal }),
        api("GET", "/scenarios", { signal }),
    ]);
    if (signal.aborted) {
        return;
    }
    const pluginList = (plugins && plugins.plugins) || [];
    const scenarioList = (scenarios && scenarios.scenarios) || [];
    const query = params.query || new URLSearchParams();

    const kindPlugin = el("input", { type: "radio", name: `${uid}-kind`, id: `${uid}-kind-plugin`, value: "plugin" });
    const kindScenario = el("input", { type: "radio", name: `${uid}-kind`, id: `${uid}-kind-scenario`, value: "scenario" });
    const pluginSelect = el("select", { id: "deploy-plugin", name: "plugin" },
        pluginList.map((p) => {
            const ref = `${p.baseinfo.name}-${p.baseinfo.pluginVersion}`;
            const label = p.baseinfo.displayName ? `${p.baseinfo.displayName} (${ref})` : ref;
            return el("option", { value: ref }, label);
        }));
    const actionSelect = el("select", { id: "deploy-action", name: "action" });
    const actionHint = el("p", { class: "hint", id: `${uid}-action-hint` });
    actionSelect.setAttribute("aria-describedby", actionHint.id);
    const scenarioSelect = el("select", { id: "deploy-scenario", name: "scenario" },
        scenarioList.map((s) => el("option", { value: s.id },
            `${s.displayName || s.name} (${s.name}-${s.version}, ${steps(s)})`)));
    const settingsBox = el("fieldset", { class: "settings" });
    const targets = el("input", { type: "text", id: "deploy-targets", name: "targets", autocomplete: "off", "aria-describedby": `${uid}-targets-hint` });
    const extra = el("textarea", { id: "deploy-extra", name: "extra", rows: "3", "aria-describedby": `${uid}-extra-hint` });
    const force = el("input", { type: "checkbox", id: "deploy-force", name: "force_update" });
    const submit = el("button", { type: "submit", id: "deploy-submit" }, "Deploy");

    const pluginPart = el("div", { class: "choice" },
        el("div", { class: "field" }, el("label", { for: pluginSelect.id }, "Plugin"), pluginSelect),
        el("div", { class: "field" }, el("label", { for: actionSelect.id }, "Action"), actionSelect, actionHint));
    const scenarioPart = el("div", { class: "choice" },
        el("div", { class: "field" }, el("label", { for: scenarioSelect.id }, "Scenario"), scenarioSelect));
    const targetsField = el("div", { class: "field" },
        el("label", { for: targets.id }, "Target hosts (optional)"), targets,
        el("p", { class: "hint", id: `${uid}-targets-hint` },
            "Host names or addresses separated by commas, given to the playbook as its inventory; empty: the hosts the playbook names."));
    const extraLabel = el("label", { for: extra.id }, "Other settings (optional)");
    const extraHint = el("p", { class: "hint", id: `${uid}-extra-hint` },
        "One key=value per line, read as --set reads it.");

    const form = el("form", { class: "deploy-form", novalidate: true, "aria-label": "Deployment" },
        el("fieldset", {},
            el("legend", {}, "What to deploy"),
            el("div", { class: "radios" },
                el("span", {}, kindPlugin, el("label", { for: kindPlugin.id }, "A plugin action")),
                el("span", {}, kindScenario, el("label", { for: kindScenario.id }, "A scenario"))),
            pluginPart, scenarioPart),
        settingsBox,
        el("fieldset", {},
            el("legend", {}, "Run"),
            targetsField,
            el("div", { class: "field" }, extraLabel, extra, extraHint),
            el("div", { class: "field check" }, force, el("label", { for: force.id }, "Download the template again even if installed (force update)"))),
        problems,
        el("div", { class: "actions" }, submit));
    main.querySelector("section").append(form);

    let definition = null; // the chosen plugin's definition
    let fields = [];
    let inputs = new Map(); // key -> {field, input, message}
    let loading = null; // AbortController of the definition request

    let sending = false; // a deployment request is on its way

    const kind = () => (kindScenario.checked ? "scenario" : "plugin");

    // The button works once there is something to send: a plugin's settings
    // loaded, or a scenario to choose.
    function updateSubmit() {
        submit.disabled = sending || (kind() === "plugin" ? !definition : !scenarioList.length);
    }

    function showKind() {
        pluginPart.hidden = kind() !== "plugin";
        scenarioPart.hidden = kind() !== "scenario";
        settingsBox.hidden = kind() !== "plugin";
        targetsField.hidden = kind() !== "plugin";
        extraLabel.textContent = kind() === "plugin" ? "Other settings (optional)" : "Parameters for every step (optional)";
        updateSubmit();
        if (kind() === "plugin" && !pluginList.length) {
            replace(status, "No plugins are installed: pull one on the Templates page first.");
        } else if (kind() === "scenario" && !scenarioList.length) {
            replace(status, "No scenarios are installed.");
        } else {
            replace(status);
        }
    }

    function buildSettings() {
        inputs = new Map();
        const rows = fields.map((field, index) => {
            // Keys are the plugin author's text: only a plain one goes into an ID.
            const id = /^[\w.-]+$/.test(field.key) ? `deploy-setting-${field.key}` : `deploy-field-${index}`;
            const message = el("p", { class: "field-error", id: `${id}-error`, hidden: true });
            const hintText = [field.required ? "Required" : "Optional", describeKind(field)];
            if (!field.required && field.default !== null && field.default !== undefined) {
                hintText.push(`default ${defaultText(field.default)}`);
            }
            if (field.sources.length) {
                hintText.push(`also set by ${field.sources.join(", ")} under Other settings`);
            }
            const hint = el("p", { class: "hint", id: `${id}-hint` }, hintText.join("; ") + ".");
            let input;
            if (field.kind === "boolean") {
                input = el("input", { type: "checkbox", id, name: field.key, "aria-describedby": `${hint.id} ${message.id}` });
                input.checked = field.default === true;
            } else {
                input = el("input", {
                    type: "text", id, name: field.key, autocomplete: "off",
                    inputmode: field.kind === "integer" ? "numeric" : field.kind === "number" ? "decimal" : null,
                    "aria-required": field.required ? "true" : null,
                    "aria-describedby": `${hint.id} ${message.id}`,
                });
                input.value = defaultText(field.default);
            }
            inputs.set(field.key, { field, input, message, initial: field.kind === "boolean" ? input.checked : input.value });
            const label = el("label", { for: id }, field.key, field.required ? " (required)" : "");
            return el("div", { class: field.kind === "boolean" ? "field check" : "field" },
                field.kind === "boolean" ? [input, label] : [label, input], hint, message);
        });
        replace(settingsBox, el("legend", {}, "Settings"),
            rows.length ? rows : el("p", { class: "hint" }, "This plugin declares no settings."));
    }

    function fillActions() {
        const actions = Object.entries((definition && definition.run && definition.run.actions) || {});
        replace(actionSelect, actions.map(([key, action]) => el("option", { value: key },
            action.name && action.name !== key ? `${key} (${action.name})` : key)));
        const wanted = query.get("action");
        if (wanted && actions.some(([key]) => key === wanted)) {
            actionSelect.value = wanted;
        }
        describeAction();
    }

    function describeAction() {
        const action = definition && definition.run && definition.run.actions && definition.run.actions[actionSelect.value];
        replace(actionHint, action && action.description ? action.description : "");
    }

    async function loadPlugin() {
        if (loading) {
            loading.abort();
        }
        loading = new AbortController();
        const mine = loading;
        signal.addEventListener("abort", () => mine.abort(), { once: true });
        definition = null;
        fields = [];
        replace(settingsBox, el("legend", {}, "Settings"), el("p", { class: "hint" }, "Loading the plugin's settings…"));
        replace(actionSelect);
        updateSubmit();
        try {
            definition = await api("GET", `/plugins/${encodeURIComponent(pluginSelect.value)}`, { signal: mine.signal });
        } catch (error) {
            if (!mine.signal.aborted) {
                replace(settingsBox, el("legend", {}, "Settings"), errorBox(error));
            }
            return;
        }
        if (mine.signal.aborted) {
            return;
        }
        fields = settingFields(definition);
        fillActions();
        buildSettings();
        updateSubmit();
    }

    // Checks the form; returns {config, errors} (errors: [{message, input}]).
    function collect() {
        const errors = [];
        const fail = (message, input) => errors.push({ message, input });
        const extras = parseExtraLines(extra.value);
        extras.errors.forEach((message) => fail(message, extra));
        const config = {};
        if (kind() === "scenario") {
            return { config: extras.values, errors };
        }
        for (const { field, input, message, initial } of inputs.values()) {
            input.removeAttribute("aria-invalid");
            message.hidden = true;
            const problem = (text) => {
                fail(text, input);
                input.setAttribute("aria-invalid", "true");
                replace(message, text);
                message.hidden = false;
            };
            if (Object.hasOwn(extras.values, field.key)) {
                problem(`${field.key} has its own field: remove it from Other settings.`);
                continue;
            }
            if (field.kind === "boolean") {
                // Sent when required or changed; an untouched optional box leaves the default.
                if (field.required || input.checked !== initial) {
                    config[field.key] = input.checked;
                }
                continue;
            }
            const text = input.value.trim();
            if (!text) {
                if (field.required && !field.sources.some((source) => Object.hasOwn(extras.values, source))) {
                    problem(`${field.key} is required.`);
                }
                continue; // an empty optional field leaves the default
            }
            if (!field.required && input.value === initial) {
                continue; // the default as shown: the server fills it in itself
            }
            if (field.kind === "integer") {
                if (!INTEGER.test(text) || !Number.isSafeInteger(Number(text))) {
                    problem(`${field.key} must be a whole number.`);
                    continue;
                }
                config[field.key] = Number(text);
            } else if (field.kind === "number") {
                if (!NUMBER.test(text)) {
                    problem(`${field.key} must be a number.`);
                    continue;
                }
                config[field.key] = Number(text);
            } else if (field.kind === "list") {
                const items = text.split(",").map((item) => item.trim());
                if (items.some((item) => !item)) {
                    problem(`${field.key}: an item of the list is empty.`);
                    continue;
                }
                config[field.key] = items;
            } else if (field.kind === "string") {
                config[field.key] = input.value;
            } else {
                config[field.key] = parseSetValue(text);
            }
        }
        const hosts = targets.value.trim();
        if (hosts) {
            const items = hosts.split(",").map((item) => item.trim());
            if (items.some((item) => !item || /\s/.test(item))) {
                fail("Target hosts: give host names separated by commas, without spaces inside a name or empty items.", targets);
            } else if (Object.hasOwn(extras.values, "targets")) {
                fail("targets is set twice: in Target hosts and in Other settings.", extra);
            } else {
                config.targets = items.join(",");
            }
        }
        return { config: { ...extras.values, ...config }, errors };
    }

    async function deploy() {
        if (kind() === "plugin" && !definition) {
            return; // its settings are still loading, or failed to load
        }
        const { config, errors } = collect();
        if (errors.length) {
            replace(problems, el("div", { class: "error", role: "alert" },
                el("p", {}, errors.length === 1 ? "The form has a problem:" : `The form has ${errors.length} problems:`),
                el("ul", {}, errors.map((e) => el("li", {}, e.message)))));
            replace(status);
            errors[0].input.focus();
            return;
        }
        replace(problems);
        sending = true;
        updateSubmit();
        // The requests are not tied to the page's signal: leaving the page
        // must not leave a task created but never started.
        let taskID = "";
        try {
            if (kind() === "plugin") {
                replace(status, "Creating the task…");
                const created = await api("POST", `/plugins/${encodeURIComponent(pluginSelect.value)}/execute`, {
                    body: { action: actionSelect.value, config, force_update: force.checked },
                });
                taskID = (created && (created.task_id || created.execution_id)) || "";
            } else {
                replace(status, "Creating the task…");
                const created = await api("POST", "/tasks", {
                    body: { scenario_id: scenarioSelect.value, parameters: config, force_update: force.checked },
                });
                taskID = (created && created.id) || "";
            }
            if (!taskID) {
                throw new Error("The server's answer carries no task ID; nothing was started.");
            }
            replace(status, `Task ${taskID} created; starting it…`);
            await api("POST", `/tasks/${encodeURIComponent(taskID)}/execute`);
        } catch (error) {
            if (signal.aborted) {
                return;
            }
            sending = false;
            updateSubmit();
            replace(status);
            const created = taskID ? el("p", {}, "The task was created but not started: ",
                el("a", { href: `#/tasks/${taskID}` }, taskID)) : null;
            replace(problems, errorBox(error), created);
            problems.querySelector(".error").setAttribute("tabindex", "-1");
            problems.querySelector(".error").focus();
            return;
        }
        if (!signal.aborted) {
            location.hash = `#/tasks/${taskID}`;
        }
    }

    kindPlugin.addEventListener("change", () => { showKind(); replace(problems); });
    kindScenario.addEventListener("change", () => { showKind(); replace(problems); });
    pluginSelect.addEventListener("change", () => { replace(problems); loadPlugin(); });
    actionSelect.addEventListener("change", describeAction);
    form.addEventListener("submit", (event) => {
        event.preventDefault();
        deploy();
    });

    const wantedScenario = query.get("scenario");
    const wantedPlugin = query.get("plugin");
    if (wantedScenario && scenarioList.some((s) => s.id === wantedScenario)) {
        scenarioSelect.value = wantedScenario;
        kindScenario.checked = true;
    } else {
        if (wantedPlugin && [...pluginSelect.options].some((option) => option.value === wantedPlugin)) {
            pluginSelect.value = wantedPlugin;
        }
        kindPlugin.checked = true;
    }
    showKind();
    if (pluginList.length) {
        await loadPlugin();
    }
}
