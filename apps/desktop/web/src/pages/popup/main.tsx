import "@/styles/app.css";
import { TooltipProvider } from "@/components/ui/tooltip";
import { mountPage } from "@/lib/mount-page";
import { PopupPage } from "./PopupPage";

mountPage(
  <TooltipProvider>
    <PopupPage />
  </TooltipProvider>,
);
