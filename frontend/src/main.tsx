// Page entry: mounts the start page into #root.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { StartPage } from "./start/StartPage";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <StartPage />
  </StrictMode>,
);
