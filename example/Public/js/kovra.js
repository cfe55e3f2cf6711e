// The demo site's page script: marks the current page in the menu and switches the page
// between the languages of the site's dictionaries with the buttons of its header. What the
// renderer's HTML needs (placeholders, code panels, translations) is quirlo.js, loaded
// before this script.
"use strict";

(() => {
    const markCurrentPage = () => {
        const here = location.pathname.replace(/index\.(q\.)?md$/, "");
        document.querySelectorAll(".main-menu a[href]").forEach((a) => {
            if (a.getAttribute("href") === here) a.setAttribute("aria-current", "page");
        });
    };

    const translate = async (language) => {
        await window.Quirlo.translate(language);
        document.documentElement.lang = language === "spanish" ? "es" : "en";
        document.querySelectorAll("[data-language-switch]").forEach((button) => {
            button.setAttribute("aria-pressed", String(button.dataset.languageSwitch === language));
        });
        try {
            localStorage.setItem("kovra-language", language);
        } catch (_) {}
    };

    const start = () => {
        markCurrentPage();
        document.querySelectorAll(".qlo.quirlo").forEach((block) => {
            block.setAttribute("data-menu-processed", "true");
        });
        document.querySelectorAll("[data-language-switch]").forEach((button) => {
            button.addEventListener("click", () => translate(button.dataset.languageSwitch));
        });
        let saved = null;
        try {
            saved = localStorage.getItem("kovra-language");
        } catch (_) {}
        if (saved && saved !== "english") translate(saved);
    };

    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
    else start();
})();
