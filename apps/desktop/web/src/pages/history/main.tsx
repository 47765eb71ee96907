import "@/styles/app.css";
import { TooltipProvider } from "@/components/ui/tooltip";
import { mountPage } from "@/lib/mount-page";
import { HistoryPage } from "./HistoryPage";

mountPage(
  <TooltipProvider>
    <HistoryPage />
  </TooltipProvider>,
);
