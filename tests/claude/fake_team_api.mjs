// A scripted stand-in for the model service of one agent CLI session (the Messages API), on
// 127.0.0.1, for the team test: the model runs one shell command, then ends its turn.
//
//   node fake_team_api.mjs RECORD_FILE COMMAND
//
// Listens on an unused loopback port and prints "port N" on standard output. Every request is
// appended to RECORD_FILE as one JSON line {"n", "method", "path", "body"} before it is
// answered. The script, told by the conversation so far (side questions get a short text):
//   1. the first turn: the model calls the Bash tool with COMMAND; this answer is held until a
//      line arrives on standard input ("request N held" is printed when it waits);
//   2. after the tool's result, and after a stop hook's feedback: the model ends its turn.
// Runs until standard input ends or it is killed.
import { appendFileSync } from "node:fs";
import { createServer } from "node:http";
import { createInterface } from "node:readline";

const [recordFile, command] = process.argv.slice(2);
if (!recordFile || !command) {
    process.stderr.write("usage: node fake_team_api.mjs RECORD_FILE COMMAND\n");
    process.exit(2);
}
const toolName = "Bash";

// Lines from the test release held answers, one each.
const released = [];
let releases = 0;
const input = createInterface({ input: process.stdin });
input.on("line", () => {
    releases += 1;
    const next = released.shift();
    if (next) next();
});
input.on("close", () => {
    server.close();
    process.exit(0);
});
function held() {
    if (releases > 0) {
        releases -= 1;
        return Promise.resolve();
    }
    return new Promise((resolve) => released.push(resolve));
}

function textOf(content) {
    if (typeof content === "string") return content;
    if (!Array.isArray(content)) return "";
    return content
        .map((block) => {
            if (block.type === "text") return block.text;
            if (block.type === "tool_result") return textOf(block.content);
            return "";
        })
        .join("\n");
}

// What the model does next, from the request alone.
function decide(body) {
    const tools = Array.isArray(body.tools) ? body.tools.map((tool) => tool.name) : [];
    // The CLI may put system text among the messages; the turn is the last user's or model's.
    const messages = (Array.isArray(body.messages) ? body.messages : []).filter(
        (message) => message.role === "user" || message.role === "assistant",
    );
    const last = messages.at(-1);
    if (!tools.includes(toolName) || !last || last.role !== "user") {
        return { kind: "side", text: "ok" };
    }
    const blocks = Array.isArray(last.content) ? last.content : [];
    if (blocks.some((block) => block.type === "tool_result")) {
        return { kind: "text", text: "Ran it." };
    }
    if (textOf(last.content).includes("Stop hook feedback")) {
        return { kind: "text", text: "Read the message that waited; nothing more to do." };
    }
    const calledBefore = messages.some(
        (message) =>
            message.role === "assistant" &&
            Array.isArray(message.content) &&
            message.content.some((block) => block.type === "tool_use"),
    );
    if (calledBefore) {
        return { kind: "text", text: "Done." };
    }
    return { kind: "tool", input: { command, description: "Tell which perch this session is" } };
}

function event(res, type, data) {
    res.write("event: " + type + "\ndata: " + JSON.stringify({ type, ...data }) + "\n\n");
}

let messageCount = 0;
function answer(res, body, step) {
    messageCount += 1;
    const id = "msg_fake_" + messageCount;
    const model = typeof body.model === "string" ? body.model : "fake-model";
    const usage = { input_tokens: 10, output_tokens: 5 };
    const block =
        step.kind === "tool"
            ? { type: "tool_use", id: "toolu_fake_" + messageCount, name: toolName, input: step.input }
            : { type: "text", text: step.text };
    const stopReason = step.kind === "tool" ? "tool_use" : "end_turn";
    if (!body.stream) {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(
            JSON.stringify({
                id,
                type: "message",
                role: "assistant",
                model,
                content: [block],
                stop_reason: stopReason,
                stop_sequence: null,
                usage,
            }),
        );
        return;
    }
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
    event(res, "message_start", {
        message: {
            id,
            type: "message",
            role: "assistant",
            model,
            content: [],
            stop_reason: null,
            stop_sequence: null,
            usage: { input_tokens: 10, output_tokens: 1 },
        },
    });
    if (step.kind === "tool") {
        event(res, "content_block_start", {
            index: 0,
            content_block: { type: "tool_use", id: block.id, name: toolName, input: {} },
        });
        event(res, "content_block_delta", {
            index: 0,
            delta: { type: "input_json_delta", partial_json: JSON.stringify(step.input) },
        });
    } else {
        event(res, "content_block_start", { index: 0, content_block: { type: "text", text: "" } });
        event(res, "content_block_delta", { index: 0, delta: { type: "text_delta", text: step.text } });
    }
    event(res, "content_block_stop", { index: 0 });
    event(res, "message_delta", {
        delta: { stop_reason: stopReason, stop_sequence: null },
        usage: { output_tokens: 5 },
    });
    event(res, "message_stop", {});
    res.end();
}

let requestCount = 0;
const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", async () => {
        requestCount += 1;
        const n = requestCount;
        const raw = Buffer.concat(chunks).toString("utf8");
        let body = null;
        try {
            body = raw ? JSON.parse(raw) : null;
        } catch {
            body = raw;
        }
        appendFileSync(
            recordFile,
            JSON.stringify({ n, method: req.method, path: req.url, body }) + "\n",
        );
        const path = (req.url || "").split("?")[0];
        if (req.method !== "POST" || !path.endsWith("/v1/messages")) {
            if (path.endsWith("/count_tokens")) {
                res.writeHead(200, { "content-type": "application/json" });
                res.end(JSON.stringify({ input_tokens: 10 }));
                return;
            }
            res.writeHead(404, { "content-type": "application/json" });
            res.end(JSON.stringify({ type: "error", error: { type: "not_found_error", message: "not here" } }));
            return;
        }
        const step = decide(body && typeof body === "object" ? body : {});
        if (step.kind === "tool") {
            process.stdout.write("request " + n + " held\n");
            await held();
        }
        answer(res, body && typeof body === "object" ? body : {}, step);
    });
});
server.listen(0, "127.0.0.1", () => {
    process.stdout.write("port " + server.address().port + "\n");
});
