/// <reference types="vitest/config" />
// Builds the embedded assets: index.html, the entry script, the script chunks
// of the views and libraries fetched when first shown, and one style sheet
// under /assets/ with hashed names, and the two icons from public/. The back
// end's CMake step compresses and embeds exactly these files.
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  test: {
    // A bound against hangs, not a speed target: a loaded 2-core machine
    // renders a Word original or a large list several times slower.
    testTimeout: 30_000,
  },
  build: {
    // Everything must be a file: the page's policy allows no inline script.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    sourcemap: false,
    rolldownOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
});
