// The API as the console sees it: every call goes to /api/v1 with the key
// kept in this tab's session storage (never a cookie), and answers are
// unwrapped from the envelope {code, message, data}.

const KEY_ITEM = "dorvane.apiKey";

export class ApiError extends Error {
    constructor(message, { status = 200, auth = false } = {}) {
        super(message);
        this.name = "ApiError";
        this.status = status;
        this.auth = auth; // the server refused the key
    }
}

export function apiKey() {
    return sessionStorage.getItem(KEY_ITEM) || "";
}

export function setApiKey(key) {
    if (key) {
        sessionStorage.setItem(KEY_ITEM, key);
    } else {
        sessionStorage.removeItem(KEY_ITEM);
    }
}

function url(path, query) {
    const params = new URLSearchParams();
    for (const [name, value] of Object.entries(query || {})) {
        if (value !== undefined && value !== null && value !== "") {
            params.set(name, String(value));
        }
    }
    const text = params.toString();
    return "/api/v1" + path + (text ? "?" + text : "");
}

function headers(extra) {
    const result = { ...extra };
    const key = apiKey();
    if (key) {
        result["X-API-Key"] = key;
    }
    return result;
}

// Calls the API and returns the envelope's data; throws ApiError with the
// server's message on failure. A refused key also fires "dorvane:auth" on
// window, so that the shell asks for the key with the server's hint.
export async function api(method, path, { body, query, signal } = {}) {
    const init = { method, signal, headers: headers({ Accept: "application/json" }) };
    if (body !== undefined) {
        init.headers["Content-Type"] = "application/json";
        init.body = JSON.stringify(body);
    }
    const response = await fetch(url(path, query), init);
    let envelope = null;
    try {
        envelope = await response.json();
    } catch {
        throw new ApiError(`HTTP ${response.status}: the server's answer is not JSON`, {
            status: response.status,
        });
    }
    if (!envelope || envelope.code !== 0) {
        const message = (envelope && envelope.message) || `HTTP ${response.status}`;
        const auth = message === "invalid or missing API key";
        if (auth) {
            window.dispatchEvent(new CustomEvent("dorvane:auth", { detail: message }));
        }
        throw new ApiError(message, { status: response.status, auth });
    }
    return envelope.data;
}

// The raw response of a GET under /api/v1 (the stream and the output route),
// with the key sent; the caller reads the body.
export async function apiFetch(path, { query, signal, headers: extra } = {}) {
    return fetch(url(path, query), { signal, headers: headers(extra) });
}
