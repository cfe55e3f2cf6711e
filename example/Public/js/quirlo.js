// What a page needs for the Quirlo renderer's HTML: completes the placeholders the server
// writes (images with their source lists, code panels, code sample tabs, collapsible lists)
// and translates every element with data-i18n, filling the {name} placeholders of a sentence
// from the element's data-i18n-variables. A site copies this file as it is (with quirlo.css
// and images/Quirlo.png) and loads it from its page template; it runs by itself when the
// page is ready. window.Quirlo.process(root) completes HTML added later;
// window.Quirlo.translate(language) switches the page to a language of the dictionaries the
// body names in data-dictionaries (JSON list of addresses) and resolves when done.
"use strict";

(() => {
    // data-sources and data-i18n-variables hold JSON, written Base64-encoded when it has
    // double quotes in it.
    const decode = (text) => {
        if (!text) return null;
        try {
            return JSON.parse(text);
        } catch (_) {}
        try {
            const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
            return JSON.parse(new TextDecoder().decode(bytes));
        } catch (_) {
            return null;
        }
    };

    const fill = (text, variables) =>
        text.replace(/\{([a-z0-9_]+)\}/gi, (whole, name) =>
            variables && name in variables ? String(variables[name]) : whole);

    // Image placeholders: the first source that loads wins.
    const loadImages = (root) => {
        root.querySelectorAll("[data-sources]").forEach((holder) => {
            const sources = decode(holder.getAttribute("data-sources"));
            if (!Array.isArray(sources) || !sources.length) return;
            const img = holder.tagName === "IMG" ? holder : holder.querySelector("img");
            if (!img) return;
            const target = holder.closest(".qlo-media, .image") || holder;
            let i = 0;
            const next = () => {
                if (i >= sources.length) {
                    target.setAttribute("data-status", "error");
                    return;
                }
                const source = sources[i++];
                if (img.getAttribute("src") === source && img.complete && img.naturalWidth) {
                    target.setAttribute("data-status", "loaded");
                    return;
                }
                img.onload = () => target.setAttribute("data-status", "loaded");
                img.onerror = next;
                img.src = source;
            };
            next();
        });
    };

    // Code panels: the line numbers go beside the text rather than around it.
    const processCodeBlocks = (root) => {
        root.querySelectorAll('.qlo-code-block[data-processed="false"]').forEach((block) => {
            const code = block.querySelector(".code");
            const lines = code && code.querySelector("ol.lines");
            const pre = lines && lines.querySelector("pre.content");
            if (pre) code.appendChild(pre);
            if (lines && pre) {
                // One number per line of text, whatever the count says.
                const text = pre.textContent.replace(/\n$/, "");
                const count = Math.max(1, text.split("\n").length);
                lines.innerHTML = "<li></li>".repeat(count);
            }
            block.setAttribute("data-processed", "true");
        });
    };

    const processCodeSamples = (root) => {
        root.querySelectorAll('.qlo-code-sample-block[data-processed="false"]').forEach((sample) => {
            const tabs = [...sample.querySelectorAll(".languages li")];
            const blocks = [...sample.querySelectorAll(".content > .qlo-code-block")];
            const select = (index) => {
                tabs.forEach((tab, i) => tab.setAttribute("data-selected", String(i === index)));
                blocks.forEach((block, i) => block.setAttribute("data-hidden", String(i !== index)));
            };
            tabs.forEach((tab, i) => tab.addEventListener("click", () => select(i)));
            if (tabs.length) select(0);
            sample.setAttribute("data-processed", "true");
        });
    };

    const processLists = (root) => {
        root.querySelectorAll('.qlo-list[data-list-unprocessed="true"]').forEach((list) => {
            const item = list.parentElement;
            const toggle = document.createElement("button");
            toggle.type = "button";
            toggle.className = "qlo-list-toggle";
            const show = () => {
                const open = list.getAttribute("data-deployed") === "true";
                toggle.textContent = open ? "−" : "+";
                toggle.setAttribute("aria-expanded", String(open));
            };
            toggle.addEventListener("click", () => {
                const open = list.getAttribute("data-deployed") === "true";
                list.setAttribute("data-deployed", String(!open));
                show();
            });
            show();
            item.insertBefore(toggle, list);
            list.removeAttribute("data-list-unprocessed");
        });
    };

    // Languages: every element with data-i18n takes the sentence of its key; with
    // data-i18n-without="true" only its title does, so its children stay.
    let dictionaries = null;
    const loadDictionaries = async () => {
        if (dictionaries) return dictionaries;
        dictionaries = {};
        const files = decode(document.body.getAttribute("data-dictionaries")) || [];
        for (const file of files) {
            try {
                const data = await (await fetch(file)).json();
                for (const [language, sentences] of Object.entries(data)) {
                    dictionaries[language] = Object.assign(dictionaries[language] || {}, sentences);
                }
            } catch (_) {}
        }
        return dictionaries;
    };

    const translate = async (language) => {
        const all = await loadDictionaries();
        const sentences = Object.assign({}, all.english || {}, all[language] || {});
        document.querySelectorAll("[data-i18n]").forEach((element) => {
            const key = element.getAttribute("data-i18n");
            if (!(key in sentences)) return;
            const text = fill(sentences[key], decode(element.getAttribute("data-i18n-variables")));
            if (element.getAttribute("data-i18n-without") === "true") {
                element.setAttribute("title", text);
            } else if (!element.children.length) {
                element.textContent = text;
            } else {
                element.setAttribute("title", text);
            }
        });
        document.body.setAttribute("data-language", language);
    };

    const process = (root) => {
        processCodeBlocks(root);
        processCodeSamples(root);
        processLists(root);
        loadImages(root);
    };

    window.Quirlo = { process, translate };

    if (document.readyState === "loading") {
        document.addEventListener("DOMContentLoaded", () => process(document));
    } else {
        process(document);
    }
})();
