import "@/styles/app.css";
import { mountPage } from "@/lib/mount-page";
import { OverlayPage } from "./OverlayPage";

mountPage(<OverlayPage />, { theme: false });
