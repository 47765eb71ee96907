import "@/styles/app.css";
import "./overlay.css";
import { mountPage } from "@/lib/mount-page";
import { OverlayPage } from "./OverlayPage";

// The overlay never follows the stored theme: its HTML keeps "dark" so the
// toast always reads against the dimmed frame.
mountPage(<OverlayPage />, { theme: false });
